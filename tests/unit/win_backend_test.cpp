// The Windows backend through the exported interface and on its own, against
// the fake kernel32: every command line and start, the cancel commands, dry
// run, the helper's job, the power capabilities, the failures and their
// messages, and the handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_kernel32.h"
#include "pmk_platform.h"
#include "win/pmk_win.h"
#include "pmkclock.h"

namespace {

using fake_kernel32::Outcome;
using fake_kernel32::state;
using Lines = std::vector<std::string>;

const std::string system_dir = "C:\\Windows\\system32";
const std::string cancel = "shutdown.exe /a";
const DWORD helper_flags =
    CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | CREATE_BREAKAWAY_FROM_JOB;

// Every program of the line by its full path, and the action only after a
// wait that ended with exactly 0.
std::string helper_line(int seconds, const std::string &action_command,
                        const std::string &directory = system_dir) {
  return directory + "\\cmd.exe /d /c " + directory + "\\timeout.exe /t " +
         std::to_string(seconds) + " /nobreak >nul & if not errorlevel 1 if errorlevel 0 " +
         action_command;
}

// Base64 of the script's UTF-16LE text, as PowerShell's -EncodedCommand
// takes it; written out here apart from the backend's own encoder.
std::string encoded(const std::string &script) {
  std::string bytes;
  for (char c : script) {
    bytes += c;
    bytes += '\0';
  }
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

const std::string suspend_script =
    "Add-Type -AssemblyName System.Windows.Forms; "
    "[void][System.Windows.Forms.Application]::SetSuspendState('Suspend', $false, $false)";

// The script as plain -Command text in quotes: what cmd.exe passes on as it
// stands and PowerShell takes whole.
std::string powershell(const std::string &directory, const std::string &script) {
  return directory + "\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -NonInteractive "
                     "-Command \"" + script + "\"";
}

// A script that holds a quote goes encoded: cmd.exe would end its quoting
// there, and PowerShell's argument splitting would drop it.
std::string powershell_encoded(const std::string &directory, const std::string &script) {
  return directory + "\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -NonInteractive "
                     "-EncodedCommand " + encoded(script);
}

std::string powershell_sleep(const std::string &directory) {
  return powershell(directory, suspend_script);
}

const std::string display_off_script =
    "Add-Type -Namespace PmkClock -Name Display -MemberDefinition "
    "'[DllImport(\"user32.dll\")] public static extern bool PostMessageW("
    "IntPtr hWnd, uint msg, IntPtr wParam, IntPtr lParam);'; "
    "[void][PmkClock.Display]::PostMessageW([IntPtr]0xFFFF, 0x0112, [IntPtr]0xF170, [IntPtr]2)";

// Asked before sleep is armed: full language mode answers 64.
const std::string language_probe =
    powershell(system_dir,
               "switch ($ExecutionContext.SessionState.LanguageMode) { 'FullLanguage' { exit 64 } "
               "'ConstrainedLanguage' { exit 65 } default { exit 66 } }");

std::string lock_command(const std::string &directory = system_dir) {
  return directory + "\\rundll32.exe user32.dll,LockWorkStation";
}

std::string hibernate_command(const std::string &directory = system_dir) {
  return directory + "\\shutdown.exe /h";
}

std::string status_text() {
  char *text = pmk_status();
  std::string copy = text != nullptr ? text : "";
  pmk_free_string(text);
  return copy;
}

int count_cancels() {
  int n = 0;
  for (const std::string &line : fake_kernel32::command_lines()) n += line == cancel;
  return n;
}

void set_dry_run(const char *value) {
  if (value == nullptr) {
    unsetenv("PMK_DRY_RUN");
  } else {
    setenv("PMK_DRY_RUN", value, 1);
  }
}

class WinBackend : public ::testing::Test {
 protected:
  // A fresh machine for every test, also when the program runs all of its
  // tests in one process.
  void SetUp() override {
    set_dry_run(nullptr);
    fake_kernel32::state() = fake_kernel32::State{};
  }
  // Whatever a test armed, one abort leaves no handle open, and no handle is
  // ever closed twice. No helper is ever left suspended.
  void TearDown() override {
    set_dry_run(nullptr);
    pmk_abort();
    EXPECT_EQ(fake_kernel32::open_handles(), Lines{});
    EXPECT_EQ(state().bad_closes, 0);
    EXPECT_EQ(fake_kernel32::suspended_processes(), Lines{});
  }
};

// --- What each start passes to CreateProcessA ---------------------------------

struct Armed {
  const char *action;
  int seconds;
  std::string command_line;
  std::string program;
  bool helper;
};

void PrintTo(const Armed &c, std::ostream *os) { *os << c.action << " " << c.seconds; }

class ArmedCommand : public WinBackend, public ::testing::WithParamInterface<Armed> {};

TEST_P(ArmedCommand, StartsTheExactCommandLineFromTheSystemDirectory) {
  const Armed &c = GetParam();
  ASSERT_EQ(pmk_schedule(c.action, c.seconds), 1) << pmk_last_error();

  const fake_kernel32::Start &armed = state().starts.back();
  EXPECT_EQ(armed.command_line, c.command_line);
  EXPECT_EQ(armed.application_name, system_dir + "\\" + c.program);
  if (c.helper) {
    EXPECT_EQ(armed.creation_flags, helper_flags);
    EXPECT_EQ(armed.current_directory, system_dir);
  } else {
    EXPECT_EQ(armed.creation_flags, CREATE_NO_WINDOW);
    EXPECT_EQ(armed.current_directory, std::nullopt);
  }
  // Every start, the cancel commands included, is hidden and inherits nothing.
  for (const fake_kernel32::Start &s : state().starts) {
    EXPECT_EQ(s.startup_size, sizeof(STARTUPINFOA)) << s.command_line;
    EXPECT_EQ(s.startup_flags, STARTF_USESHOWWINDOW) << s.command_line;
    EXPECT_EQ(s.show_window, SW_HIDE) << s.command_line;
    EXPECT_TRUE(s.startup_rest_zero) << s.command_line;
    EXPECT_EQ(s.inherit_handles, FALSE) << s.command_line;
    EXPECT_FALSE(s.security_attributes) << s.command_line;
    EXPECT_FALSE(s.environment) << s.command_line;
    if (s.command_line == cancel) {
      EXPECT_EQ(s.application_name, system_dir + "\\shutdown.exe");
      EXPECT_EQ(s.current_directory, std::nullopt);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachAction, ArmedCommand,
    ::testing::Values(
        Armed{"restart", 600, R"(shutdown.exe /r /t 600 /c "kelvoria-pmkclock")", "shutdown.exe",
              false},
        Armed{"shutdown", 86400, R"(shutdown.exe /s /t 86400 /c "kelvoria-pmkclock")",
              "shutdown.exe", false},
        Armed{"hibernate", 86400, helper_line(86400, hibernate_command()), "cmd.exe", true},
        Armed{"sleep", 5, helper_line(5, powershell_sleep(system_dir)), "cmd.exe", true},
        Armed{"lock", 5, helper_line(5, lock_command()), "cmd.exe", true}));

TEST_F(WinBackend, RestartRunsThreeCancelsThenTheScheduleAndReportsShutdownExe) {
  ASSERT_EQ(pmk_schedule("restart", 600), 1);
  EXPECT_EQ(fake_kernel32::command_lines(),
            (Lines{cancel, cancel, cancel, R"(shutdown.exe /r /t 600 /c "kelvoria-pmkclock")"}));
  EXPECT_EQ(status_text(),
            R"({"pending":1,"action":"restart","remaining_s":600,"platform":"windows","mechanism":"shutdown.exe"})");
  EXPECT_STREQ(pmk_last_error(), "");
}

TEST_F(WinBackend, HelperIsNeverWaitedForAndIsReportedAsHelper) {
  ASSERT_EQ(pmk_schedule("lock", 5), 1);
  EXPECT_EQ(state().events.back(), "close T3");  // its thread handle, at once
  for (const std::string &event : state().events) EXPECT_NE(event, "wait P3 INFINITE");
  EXPECT_EQ(fake_kernel32::open_handles(), (Lines{"P3", "J1"}));
  EXPECT_NE(status_text().find(R"("mechanism":"helper")"), std::string::npos);
}

// --- How often the cancel command runs ------------------------------------

enum class Before { idle, dry_run, countdown, helper };

struct CancelCount {
  const char *name;
  Before before;
  std::function<void()> call;
  int expected;
};

void PrintTo(const CancelCount &c, std::ostream *os) { *os << c.name; }

void enter(Before before) {
  switch (before) {
    case Before::idle:
      return;
    case Before::dry_run:
      set_dry_run("1");
      ASSERT_EQ(pmk_schedule("restart", 60), 1);
      set_dry_run(nullptr);
      return;
    case Before::countdown:
      ASSERT_EQ(pmk_schedule("shutdown", 60), 1);
      return;
    case Before::helper:
      ASSERT_EQ(pmk_schedule("sleep", 60), 1);
      return;
  }
}

class CancelCommandRuns : public WinBackend, public ::testing::WithParamInterface<CancelCount> {};

TEST_P(CancelCommandRuns, ForEachCallAndBackendState) {
  const CancelCount &c = GetParam();
  enter(c.before);
  const int before = count_cancels();
  c.call();
  EXPECT_EQ(count_cancels() - before, c.expected);
}

const auto abort_call = [] { pmk_abort(); };
const auto helper_schedule = [] { pmk_schedule("hibernate", 60); };
const auto countdown_schedule = [] { pmk_schedule("restart", 60); };
const auto dry_schedule = [] {
  set_dry_run("yes");
  pmk_schedule("restart", 60);
};
const auto refused_schedule = [] { pmk_schedule("restart", 4); };

INSTANTIATE_TEST_SUITE_P(
    Table, CancelCommandRuns,
    ::testing::Values(
        CancelCount{"abort after a dry run", Before::dry_run, abort_call, 0},
        CancelCount{"abort when idle", Before::idle, abort_call, 1},
        CancelCount{"abort of a countdown", Before::countdown, abort_call, 1},
        CancelCount{"abort of a helper", Before::helper, abort_call, 1},
        CancelCount{"dry schedule after a dry run", Before::dry_run, dry_schedule, 1},
        CancelCount{"dry schedule when idle", Before::idle, dry_schedule, 2},
        CancelCount{"helper schedule after a dry run", Before::dry_run, helper_schedule, 1},
        CancelCount{"helper schedule when idle", Before::idle, helper_schedule, 2},
        CancelCount{"helper schedule over a countdown", Before::countdown, helper_schedule, 2},
        CancelCount{"helper schedule over a helper", Before::helper, helper_schedule, 2},
        // shutdown.exe arming adds one cancel of its own.
        CancelCount{"countdown schedule after a dry run", Before::dry_run, countdown_schedule, 2},
        CancelCount{"countdown schedule when idle", Before::idle, countdown_schedule, 3},
        CancelCount{"countdown schedule over a helper", Before::helper, countdown_schedule, 3},
        CancelCount{"refused schedule when idle", Before::idle, refused_schedule, 0},
        CancelCount{"refused schedule over a countdown", Before::countdown, refused_schedule, 0}));

TEST_F(WinBackend, SecondAbortAfterADryRunRunsTheCancelCommand) {
  enter(Before::dry_run);
  const std::size_t starts = state().starts.size();
  pmk_abort();
  EXPECT_EQ(state().starts.size(), starts);  // the dry run armed nothing to cancel
  pmk_abort();
  EXPECT_EQ(state().starts.size(), starts + 1);
  EXPECT_EQ(state().starts.back().command_line, cancel);
}

// --- Dry-run mode ------------------------------------------------------------

struct DryRunValue {
  std::optional<std::string> value;
  bool dry;
};

void PrintTo(const DryRunValue &c, std::ostream *os) {
  if (c.value) {
    *os << '"' << (c.value->size() > 8 ? std::to_string(c.value->size()) + " chars" : *c.value)
        << '"';
  } else {
    *os << "missing";
  }
}

class DryRunSwitch : public WinBackend, public ::testing::WithParamInterface<DryRunValue> {};

TEST_P(DryRunSwitch, DecidesWhetherAScheduleArmsAnything) {
  const DryRunValue &c = GetParam();
  set_dry_run(c.value ? c.value->c_str() : nullptr);
  ASSERT_EQ(pmk_schedule("lock", 30), 1) << pmk_last_error();
  const bool helper_started = state().starts.back().application_name == system_dir + "\\cmd.exe";
  EXPECT_EQ(helper_started, !c.dry);
  EXPECT_NE(status_text().find(c.dry ? R"("mechanism":"stub")" : R"("mechanism":"helper")"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DryRunSwitch,
    ::testing::Values(DryRunValue{std::nullopt, false}, DryRunValue{"", false},
                      DryRunValue{"0", false}, DryRunValue{"false", false},
                      DryRunValue{"FaLsE", false}, DryRunValue{"no", false},
                      DryRunValue{"No", false}, DryRunValue{"NO", false},
                      DryRunValue{std::string(32, 'x'), false},
                      DryRunValue{std::string(100, '1'), false}, DryRunValue{"1", true},
                      DryRunValue{"true", true}, DryRunValue{"off", true},
                      DryRunValue{"00", true}, DryRunValue{" 0", true}, DryRunValue{"0 ", true},
                      DryRunValue{"nope", true}, DryRunValue{std::string(31, 'x'), true}));

TEST_F(WinBackend, DryRunIsReadAfreshOnEverySchedule) {
  set_dry_run("1");
  ASSERT_EQ(pmk_schedule("lock", 30), 1);
  EXPECT_NE(status_text().find(R"("mechanism":"stub")"), std::string::npos);
  set_dry_run("no");
  ASSERT_EQ(pmk_schedule("lock", 30), 1);
  EXPECT_NE(status_text().find(R"("mechanism":"helper")"), std::string::npos);
}

// --- The mechanism buffer -----------------------------------------------------

struct MechanismBuffer {
  const char *dry_run;
  const char *action;
  std::size_t size;
  std::string expected;  // what the buffer holds afterwards; "?" is untouched
};

void PrintTo(const MechanismBuffer &c, std::ostream *os) {
  *os << (c.dry_run ? "dry " : "") << c.action << " size " << c.size;
}

class MechanismWord : public WinBackend, public ::testing::WithParamInterface<MechanismBuffer> {};

TEST_P(MechanismWord, IsTruncatedAndTerminatedOrNotWrittenAtAll) {
  const MechanismBuffer &c = GetParam();
  set_dry_run(c.dry_run);
  char buffer[16] = "?";
  EXPECT_EQ(pmk_plat_schedule(c.action, 60, buffer, c.size), 0);
  EXPECT_EQ(std::string(buffer), c.expected);
  EXPECT_EQ(pmk_plat_schedule(c.action, 60, nullptr, c.size), 0);  // null is never written
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MechanismWord,
    ::testing::Values(MechanismBuffer{"1", "lock", 3, "st"}, MechanismBuffer{"1", "lock", 0, "?"},
                      MechanismBuffer{"1", "lock", 16, "stub"},
                      MechanismBuffer{nullptr, "restart", 5, "shut"},
                      MechanismBuffer{nullptr, "restart", 16, "shutdown.exe"},
                      MechanismBuffer{nullptr, "restart", 0, "?"},
                      MechanismBuffer{nullptr, "lock", 4, "hel"},
                      MechanismBuffer{nullptr, "lock", 0, "?"}));

// --- Failures and their messages ----------------------------------------------

struct Failure {
  const char *name;
  const char *action;
  std::vector<Outcome> outcomes;  // for the starts in order
  DWORD system_directory_error;
  int result;
  std::string message;
  bool pending;
};

void PrintTo(const Failure &c, std::ostream *os) { *os << c.name; }

class StartFailure : public WinBackend, public ::testing::WithParamInterface<Failure> {};

TEST_P(StartFailure, ReportsItsMessageAndLeavesTheRightState) {
  const Failure &c = GetParam();
  for (const Outcome &o : c.outcomes) state().outcomes.push_back(o);
  state().system_directory_error = c.system_directory_error;
  EXPECT_EQ(pmk_schedule(c.action, 600), c.result);
  EXPECT_EQ(std::string(pmk_last_error()), c.message);
  EXPECT_EQ(status_text().find(R"("pending":1)") != std::string::npos, c.pending);
}

const Outcome ok{};
const Outcome no_file{2, 0, true};

INSTANTIATE_TEST_SUITE_P(
    Table, StartFailure,
    ::testing::Values(
        // Both aborts' cancel commands fail to start; the schedule still arms.
        Failure{"cancel command cannot start", "lock", {no_file, no_file}, 0, 1,
                "CreateProcess failed (2)", true},
        Failure{"third cancel cannot start", "restart", {ok, ok, no_file}, 0, 1,
                "CreateProcess failed (2)", true},
        Failure{"cancel command exits nonzero", "restart", {ok, ok, Outcome{0, 1, true}}, 0, 1,
                "", true},
        Failure{"schedule command cannot start", "restart", {ok, ok, ok, no_file}, 0, 0,
                "shutdown.exe schedule failed (exit 1)", false},
        Failure{"schedule command exits 5", "shutdown", {ok, ok, ok, Outcome{0, 5, true}}, 0, 0,
                "shutdown.exe schedule failed (exit 5)", false},
        Failure{"schedule exit status with the top bit set", "shutdown",
                {ok, ok, ok, Outcome{0, 0x80070005u, true}}, 0, 0,
                "shutdown.exe schedule failed (exit 2147942405)", false},
        Failure{"schedule exit status unreadable", "restart", {ok, ok, ok, Outcome{0, 0, false}},
                0, 0, "shutdown.exe schedule failed (exit 1)", false},
        // With and without breaking away from the host's job.
        Failure{"helper cannot start", "hibernate",
                {ok, ok, Outcome{1455, 0, true}, Outcome{1455, 0, true}}, 0, 0,
                "CreateProcess helper failed (1455)", false},
        Failure{"no system directory for a countdown", "restart", {}, 87, 0,
                "shutdown.exe schedule failed (exit 1)", false},
        Failure{"no system directory for a helper", "sleep", {}, 87, 0,
                "CreateProcess helper failed (87)", false}));

TEST_F(WinBackend, NoSystemDirectoryMeansNothingIsStarted) {
  state().system_directory_error = 87;
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_STREQ(pmk_last_error(), "CreateProcess failed (87)");
  EXPECT_TRUE(state().starts.empty());
}

TEST_F(WinBackend, AbortSucceedsWhenShutdownExeCannotStart) {
  state().outcomes.push_back(Outcome{2, 0, true});
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_STREQ(pmk_last_error(), "CreateProcess failed (2)");
}

TEST_F(WinBackend, FailedScheduleAfterACountdownLeavesItCancelledAndNothingArmed) {
  ASSERT_EQ(pmk_schedule("restart", 600), 1);
  state().outcomes = {ok, ok, ok, Outcome{0, 1190, true}};
  const std::size_t starts = state().starts.size();
  EXPECT_EQ(pmk_schedule("shutdown", 600), 0);
  EXPECT_EQ(state().starts[starts].command_line, cancel);
  EXPECT_STREQ(pmk_last_error(), "shutdown.exe schedule failed (exit 1190)");
  // Nothing recorded as armed: the next abort is a plain cancel.
  const std::size_t before_abort = state().starts.size();
  pmk_abort();
  EXPECT_EQ(fake_kernel32::command_lines().size(), before_abort + 1);
}

// --- The helper's life --------------------------------------------------------

TEST_F(WinBackend, AbortTerminatesTheHelperBeforeTheCancelCommand) {
  ASSERT_EQ(pmk_schedule("hibernate", 60), 1);  // P3 is the helper
  state().events.clear();
  pmk_abort();
  EXPECT_EQ(state().events,
            (Lines{"terminate job J1 1", "wait P3 2000", "close P3", "close J1", "start " + cancel,
                   "wait P4 INFINITE", "close P4", "close T4"}));
  EXPECT_EQ(state().processes.at(fake_kernel32::process_handle(3)).terminated_with, 1u);
}

TEST_F(WinBackend, HelperThatEndedByItselfIsStillClosedByTheNextAbort) {
  ASSERT_EQ(pmk_schedule("lock", 5), 1);
  // The helper waited, locked the workstation and ended; the record stays.
  HANDLE helper = fake_kernel32::process_handle(3);
  fake_kernel32::end_process(helper, 0);
  EXPECT_NE(status_text().find(R"("pending":1)"), std::string::npos);

  pmk_abort();
  EXPECT_FALSE(state().handles.at(helper));
  EXPECT_EQ(status_text().find(R"("pending":1)"), std::string::npos);
}

TEST_F(WinBackend, HelperThatOutlivesTerminationIsForgottenAfterTwoSeconds) {
  Outcome stubborn;
  stubborn.survives_termination = true;
  state().outcomes = {ok, ok, stubborn};
  ASSERT_EQ(pmk_schedule("lock", 60), 1);
  state().events.clear();
  pmk_abort();
  EXPECT_EQ(state().events[1], "wait P3 2000");
  EXPECT_FALSE(state().handles.at(fake_kernel32::process_handle(3)));
  // Forgotten: a second abort does not touch it again.
  state().events.clear();
  pmk_abort();
  EXPECT_EQ(state().events.front(), "start " + cancel);
}

TEST_F(WinBackend, EarlierHelperIsTerminatedBeforeANewOneStarts) {
  ASSERT_EQ(pmk::win::schedule_helper("lock", 30, nullptr, 0), 0);  // P1
  state().events.clear();
  ASSERT_EQ(pmk::win::schedule_helper("sleep", 30, nullptr, 0), 0);
  EXPECT_EQ(state().events,
            (Lines{"load powrprof.dll from system32", "find GetPwrCapabilities",
                   "power capabilities", "free M3", "load advapi32.dll from system32",
                   "find OpenProcessToken", "find GetTokenInformation",
                   "find LookupPrivilegeValueW", "privilege value SeShutdownPrivilege",
                   "open token K1", "token privileges K1", "close K1", "free M4",
                   "load advapi32.dll from system32", "find RegGetValueW",
                   "registry HKCU DisableCMD", "registry HKLM DisableCMD", "free M5",
                   "start " + language_probe, "wait P2 20000", "close P2", "close T2",
                   "terminate job J1 1",
                   "wait P1 2000", "close P1", "close J1",
                   "start " + helper_line(30, powershell_sleep(system_dir)), "in job? P3",
                   "create job J2", "limit J2 kill-on-close", "assign J2 P3", "resume T3",
                   "limit J2 none", "close T3"}));
}

struct Refusal {
  const char *action;
  int seconds;
  std::string message;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.action << " " << c.seconds; }

class HelperRefusal : public WinBackend, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HelperRefusal, ChangesNothingAndLeavesARecordedHelperRunning) {
  const Refusal &c = GetParam();
  ASSERT_EQ(pmk::win::schedule_helper("lock", 30, nullptr, 0), 0);
  const std::size_t events = state().events.size();
  char buffer[8] = "?";
  EXPECT_EQ(pmk::win::schedule_helper(c.action, c.seconds, buffer, sizeof buffer), -1);
  EXPECT_EQ(std::string(pmk_last_error()), c.message);
  EXPECT_EQ(state().events.size(), events);
  EXPECT_STREQ(buffer, "?");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelperRefusal,
    ::testing::Values(Refusal{"lock", 4, "refusing helper schedule under 5 seconds"},
                      Refusal{"lock", 0, "refusing helper schedule under 5 seconds"},
                      Refusal{"lock", -30, "refusing helper schedule under 5 seconds"},
                      Refusal{"nap", 4, "refusing helper schedule under 5 seconds"},
                      Refusal{"shutdown", 60, "helper cannot schedule shutdown"},
                      Refusal{"restart", 60, "helper cannot schedule restart"},
                      Refusal{"Lock", 60, "helper cannot schedule Lock"}));

TEST_F(WinBackend, HelperAcceptsFiveSeconds) {
  EXPECT_EQ(pmk::win::schedule_helper("lock", 5, nullptr, 0), 0);
}

TEST_F(WinBackend, ShutdownExeRefusesOtherWordsWithoutStartingAnything) {
  for (const char *word : {"Restart", "lock", "sleep", ""}) {
    EXPECT_EQ(pmk::win::schedule_shutdown_exe(word, 60, nullptr, 0), -1);
    EXPECT_EQ(std::string(pmk_last_error()), std::string("shutdown.exe cannot schedule ") + word);
  }
  EXPECT_TRUE(state().starts.empty());
}

// --- The process runner and the small seam operations -------------------------

TEST_F(WinBackend, RunProcessHandsBackTheExitCode) {
  state().outcomes.push_back(Outcome{0, 5, true});
  char command[] = "shutdown.exe /a";
  DWORD exit_code = 99;
  EXPECT_EQ(pmk::win::run_process(command, &exit_code), 0);
  EXPECT_EQ(exit_code, 5u);
  EXPECT_EQ(state().events, (Lines{"start shutdown.exe /a", "wait P1 INFINITE", "close P1",
                                   "close T1"}));
}

TEST_F(WinBackend, RunProcessLeavesTheExitCodeAloneWhenNothingStarts) {
  state().outcomes.push_back(Outcome{740, 0, true});
  char command[] = "shutdown.exe /a";
  DWORD exit_code = 99;
  EXPECT_EQ(pmk::win::run_process(command, &exit_code), -1);
  EXPECT_EQ(exit_code, 99u);
  EXPECT_STREQ(pmk_last_error(), "CreateProcess failed (740)");
}

TEST_F(WinBackend, AcceptsExactlyTheFiveActionWords) {
  for (const char *word : {"shutdown", "restart", "sleep", "hibernate", "lock"})
    EXPECT_EQ(pmk_action_ok(word), 1) << word;
  for (const char *word : {"", "Shutdown", "LOCK", "shutdown ", "reboot", "lockx"})
    EXPECT_EQ(pmk_action_ok(word), 0) << word;
  EXPECT_EQ(pmk_action_ok(nullptr), 0);
}

// The clock is the unbiased interrupt time, which leaves out time asleep,
// in whole milliseconds.
TEST_F(WinBackend, ClockIsTheUnbiasedInterruptTimeAndThePlatformIsWindows) {
  state().unbiased_interrupt_time = 0x1'0000'0005ull * 10000 + 9999;  // past 32 bits of ms
  EXPECT_EQ(pmk_now_ms(), 0x1'0000'0005ull);
  EXPECT_STREQ(pmk_plat_name(), "windows");
  ASSERT_EQ(pmk_schedule("lock", 10), 1);
  state().unbiased_interrupt_time += 9001 * 10000;
  EXPECT_NE(status_text().find(R"("remaining_s":1,)"), std::string::npos);
  state().unbiased_interrupt_time += 999 * 10000;
  EXPECT_NE(status_text().find(R"("remaining_s":0,)"), std::string::npos);
}

// --- The helper's job -----------------------------------------------------------

// How the helper is started and put in a job of its own, and how the abort
// then ends it: the whole job, or the helper alone when no job could be had.
struct JobCase {
  const char *name;
  bool breakaway_refused;
  DWORD create_job_error;
  DWORD assign_job_error;
  DWORD started_flags;  // of the start that succeeded
  Lines schedule_events;  // from the helper's first start on
  Lines abort_events;     // up to the cancel command
  std::string note;       // the error text the schedule leaves
};

const std::string held_note =
    "armed, but the helper runs inside a job that it could not leave: the lock may not happen if "
    "that job ends first (a remote or CI session closing)";

void PrintTo(const JobCase &c, std::ostream *os) { *os << c.name; }

class HelperJob : public WinBackend, public ::testing::WithParamInterface<JobCase> {};

TEST_P(HelperJob, StartsSuspendedInAJobThenResumesAndTheAbortEndsIt) {
  const JobCase &c = GetParam();
  state().breakaway_refused = c.breakaway_refused;
  state().create_job_error = c.create_job_error;
  state().assign_job_error = c.assign_job_error;
  const std::string start = "start " + helper_line(60, lock_command());

  ASSERT_EQ(pmk_schedule("lock", 60), 1) << pmk_last_error();
  EXPECT_EQ(std::string(pmk_last_error()), c.note);
  Lines expected = c.schedule_events;
  for (std::string &event : expected)
    if (event == "start") event = start;
  // From the helper's first start on: the cancels and the questions before
  // it are other tests' business.
  const auto first_start = std::find_if(state().events.begin(), state().events.end(),
                                        [](const std::string &e) {
                                          return e.rfind("start " + system_dir + "\\cmd.exe", 0) == 0;
                                        });
  const Lines schedule_events(first_start, state().events.end());
  EXPECT_EQ(schedule_events, expected);
  EXPECT_EQ(state().starts.back().creation_flags, c.started_flags);
  EXPECT_EQ(fake_kernel32::suspended_processes(), Lines{});

  const std::size_t helper = state().starts.size();
  state().events.clear();
  pmk_abort();
  Lines abort_events(state().events.begin(), state().events.end() - 4);  // less the cancel
  EXPECT_EQ(abort_events, c.abort_events);
  EXPECT_EQ(state().processes.at(fake_kernel32::process_handle(helper)).terminated_with, 1u);
  EXPECT_EQ(fake_kernel32::open_handles(), Lines{});
}

const DWORD breakaway = CREATE_BREAKAWAY_FROM_JOB;

INSTANTIATE_TEST_SUITE_P(
    Table, HelperJob,
    ::testing::Values(
        // Killed with its job until it runs, then free to outlive the host.
        JobCase{"a job of its own", false, 0, 0, helper_flags,
                {"start", "in job? P3", "create job J1", "limit J1 kill-on-close", "assign J1 P3",
                 "resume T3", "limit J1 none", "close T3"},
                {"terminate job J1 1", "wait P3 2000", "close P3", "close J1"}, ""},
        JobCase{"breakaway refused: started again inside the host's job", true, 0, 0,
                helper_flags & ~breakaway,
                {"start", "start", "in job? P4", "create job J1", "limit J1 kill-on-close",
                 "assign J1 P4", "resume T4", "limit J1 none", "close T4"},
                {"terminate job J1 1", "wait P4 2000", "close P4", "close J1"}, held_note},
        JobCase{"no job to be had", false, 8, 0, helper_flags,
                {"start", "in job? P3", "create job failed", "resume T3", "close T3"},
                {"terminate P3 1", "wait P3 2000", "close P3"}, ""},
        JobCase{"the job will not take it", false, 0, 5, helper_flags,
                {"start", "in job? P3", "create job J1", "limit J1 kill-on-close", "assign J1 P3",
                 "close J1", "resume T3", "close T3"},
                {"terminate P3 1", "wait P3 2000", "close P3"}, ""},
        JobCase{"breakaway refused and no job", true, 8, 0, helper_flags & ~breakaway,
                {"start", "start", "in job? P4", "create job failed", "resume T4", "close T4"},
                {"terminate P4 1", "wait P4 2000", "close P4"}, held_note}));

TEST_F(WinBackend, JobEndsEveryProcessInIt) {
  ASSERT_EQ(pmk_schedule("hibernate", 60), 1);
  // What the helper started is in its job too, as Windows puts a child in
  // its parent's job: here, timeout.exe.
  HANDLE helper = fake_kernel32::process_handle(3);
  HANDLE job = state().processes.at(helper).job;
  ASSERT_NE(job, nullptr);
  char timeout_line[] = "timeout.exe /t 60 /nobreak";
  PROCESS_INFORMATION child{};
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  ASSERT_NE(CreateProcessA(nullptr, timeout_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &startup, &child),
            FALSE);
  ASSERT_NE(AssignProcessToJobObject(job, child.hProcess), FALSE);

  pmk_abort();
  EXPECT_FALSE(state().processes.at(helper).running);
  EXPECT_FALSE(state().processes.at(child.hProcess).running);
  EXPECT_EQ(state().processes.at(child.hProcess).terminated_with, 1u);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
}

TEST_F(WinBackend, JobThatCannotBeEndedFallsBackToEndingTheHelper) {
  ASSERT_EQ(pmk_schedule("lock", 60), 1);
  state().terminate_job_error = 5;
  state().events.clear();
  pmk_abort();
  EXPECT_EQ(Lines(state().events.begin(), state().events.begin() + 5),
            (Lines{"terminate job J1 1", "terminate P3 1", "wait P3 2000", "close P3", "close J1"}));
  EXPECT_FALSE(state().processes.at(fake_kernel32::process_handle(3)).running);
}

TEST_F(WinBackend, HelperThatCannotBeResumedIsEndedAndNothingIsArmed) {
  state().resume_error = 8;
  state().events.clear();
  EXPECT_EQ(pmk_schedule("lock", 60), 0);
  EXPECT_STREQ(pmk_last_error(), "ResumeThread helper failed (8)");
  EXPECT_EQ(status_text().find(R"("pending":1)"), std::string::npos);
  const Lines tail(state().events.end() - 9, state().events.end());
  EXPECT_EQ(tail, (Lines{"create job J1", "limit J1 kill-on-close", "assign J1 P3", "resume T3",
                         "terminate job J1 1", "wait P3 2000", "close T3", "close P3",
                         "close J1"}));
  EXPECT_FALSE(state().processes.at(fake_kernel32::process_handle(3)).running);
  EXPECT_EQ(fake_kernel32::open_handles(), Lines{});
}

// Until it is resumed, the helper dies with its job's last handle, which a
// host that dies in that window closes: no suspended cmd.exe stays behind.
// Here nothing can terminate it, so only the closing of the job ends it.
TEST_F(WinBackend, SuspendedHelperEndsWithItsJobUntilItIsResumed) {
  state().resume_error = 8;
  state().terminate_job_error = 5;
  state().terminate_process_error = 5;
  EXPECT_EQ(pmk_schedule("lock", 60), 0);
  const fake_kernel32::Process &helper = state().processes.at(fake_kernel32::process_handle(3));
  EXPECT_FALSE(helper.running);
  EXPECT_EQ(helper.terminated_with, 0u);  // by the job's closing
  state().terminate_job_error = 0;
  state().terminate_process_error = 0;
}

TEST_F(WinBackend, RunningHelperNoLongerEndsWithItsJob) {
  ASSERT_EQ(pmk_schedule("lock", 60), 1) << pmk_last_error();
  HANDLE job = state().processes.at(fake_kernel32::process_handle(3)).job;
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(state().job_limits.at(job), 0u);
}

struct LimitCase {
  const char *name;
  std::deque<DWORD> limit_errors;  // setting, then clearing
  int result;
  std::string message;
  Lines events;  // from the limit's setting on
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class KillOnClose : public WinBackend, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(KillOnClose, IsClearedOnceTheHelperRunsOrTheScheduleFails) {
  const LimitCase &c = GetParam();
  state().set_limit_errors = c.limit_errors;
  EXPECT_EQ(pmk_schedule("lock", 60), c.result);
  EXPECT_EQ(std::string(pmk_last_error()), c.message);
  const auto from = std::find(state().events.begin(), state().events.end(),
                              "limit J1 kill-on-close");
  ASSERT_NE(from, state().events.end());
  EXPECT_EQ(Lines(from, state().events.end()), c.events);
  EXPECT_EQ(status_text().find(R"("pending":1)") != std::string::npos, c.result == 1);
  if (c.result == 0) {
    EXPECT_FALSE(state().processes.at(fake_kernel32::process_handle(3)).running);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KillOnClose,
    ::testing::Values(
        LimitCase{"set and cleared", {}, 1, "",
                  {"limit J1 kill-on-close", "assign J1 P3", "resume T3", "limit J1 none",
                   "close T3"}},
        // Without the limit the helper is armed as before, and nothing is
        // left to clear.
        LimitCase{"cannot be set", {5}, 1, "",
                  {"limit J1 kill-on-close", "assign J1 P3", "resume T3", "close T3"}},
        // It would die with its host: ended, and the schedule fails.
        LimitCase{"cannot be cleared", {0, 5}, 0,
                  "SetInformationJobObject helper failed (5): the helper would end with its host",
                  {"limit J1 kill-on-close", "assign J1 P3", "resume T3", "limit J1 none",
                   "terminate job J1 1", "wait P3 2000", "close T3", "close P3", "close J1"}}));

struct HeldCase {
  const char *name;
  bool host_in_job;
  bool breakaway_refused;
  bool breakaway_stops_short;
  DWORD is_in_job_error;
  bool noted;
};

void PrintTo(const HeldCase &c, std::ostream *os) { *os << c.name; }

class HeldByAJob : public WinBackend, public ::testing::WithParamInterface<HeldCase> {};

// A helper that a job of the host's chain still holds is armed, with a note
// in the error text that it may end with that job.
TEST_P(HeldByAJob, IsArmedWithANote) {
  const HeldCase &c = GetParam();
  state().host_in_job = c.host_in_job;
  state().breakaway_refused = c.breakaway_refused;
  state().breakaway_stops_short = c.breakaway_stops_short;
  state().is_in_job_error = c.is_in_job_error;
  ASSERT_EQ(pmk_schedule("lock", 60), 1) << pmk_last_error();
  EXPECT_EQ(std::string(pmk_last_error()), c.noted ? held_note : "");
  // Asked before our own job holds it.
  const auto asked = std::find(state().events.begin(), state().events.end(), "in job? P" +
                               std::to_string(state().starts.size()));
  const auto assigned = std::find(state().events.begin(), state().events.end(), "assign J1 P" +
                                  std::to_string(state().starts.size()));
  EXPECT_LT(asked, assigned);
}

TEST(HeldByAJobNote, NamesTheAction) {
  set_dry_run(nullptr);  // a real arming, whatever the caller exported
  fake_kernel32::state() = fake_kernel32::State{};
  fake_kernel32::state().host_in_job = true;
  fake_kernel32::state().breakaway_stops_short = true;
  ASSERT_EQ(pmk_schedule("hibernate", 60), 1);
  EXPECT_NE(std::string(pmk_last_error()).find("the hibernate may not happen"), std::string::npos);
  pmk_abort();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldByAJob,
    ::testing::Values(HeldCase{"no job", false, false, false, 0, false},
                      HeldCase{"a job it breaks away from", true, false, false, 0, false},
                      HeldCase{"a chain with a job further up that forbids breakaway", true,
                               false, true, 0, true},
                      HeldCase{"a job that forbids breakaway", true, true, false, 0, true},
                      HeldCase{"cannot be asked", true, true, false, 5, false}));

TEST_F(WinBackend, HelperThatCannotBeResumedWithoutAJobIsEndedToo) {
  state().resume_error = 8;
  state().create_job_error = 8;
  EXPECT_EQ(pmk_schedule("hibernate", 60), 0);
  EXPECT_STREQ(pmk_last_error(), "ResumeThread helper failed (8)");
  EXPECT_FALSE(state().processes.at(fake_kernel32::process_handle(3)).running);
  EXPECT_EQ(fake_kernel32::open_handles(), Lines{});
}

// --- What the machine can do --------------------------------------------------

struct Capabilities {
  const char *name;
  const char *action;
  std::optional<fake_kernel32::power_capabilities> capabilities;  // none: cannot be read
  std::string message;  // empty: armed
};

void PrintTo(const Capabilities &c, std::ostream *os) { *os << c.action << ": " << c.name; }

fake_kernel32::power_capabilities machine(bool s1, bool s2, bool s3, bool s4, bool hibernation_file) {
  fake_kernel32::power_capabilities capabilities{};
  capabilities.PowerButtonPresent = 1;
  capabilities.SystemS1 = s1;
  capabilities.SystemS2 = s2;
  capabilities.SystemS3 = s3;
  capabilities.SystemS4 = s4;
  capabilities.SystemS5 = 1;
  capabilities.HiberFilePresent = hibernation_file;
  return capabilities;
}

// No S1-S3 but AoAc: a Modern Standby laptop.
fake_kernel32::power_capabilities modern_standby() {
  fake_kernel32::power_capabilities capabilities = machine(false, false, false, true, true);
  capabilities.AoAc = 1;
  return capabilities;
}

fake_kernel32::power_capabilities hibernation_file_type(std::uint8_t type) {
  fake_kernel32::power_capabilities capabilities = machine(false, false, true, true, true);
  capabilities.HiberFileType = type;
  return capabilities;
}

class PowerCapabilities : public WinBackend,
                          public ::testing::WithParamInterface<Capabilities> {};

TEST_P(PowerCapabilities, DecideWhetherSleepOrHibernateIsArmed) {
  const Capabilities &c = GetParam();
  state().capabilities = c.capabilities;
  const int result = pmk_schedule(c.action, 60);
  EXPECT_EQ(std::string(pmk_last_error()), c.message);
  EXPECT_EQ(result, c.message.empty() ? 1 : 0);
  // Asked before anything starts; a refusal starts nothing but the cancels.
  const auto asked =
      std::find(state().events.begin(), state().events.end(), "load powrprof.dll from system32");
  ASSERT_NE(asked, state().events.end());
  // Sleep asks PowerShell first whether it can run its script.
  const bool probed = c.message.empty() && std::string(c.action) == "sleep";
  EXPECT_EQ(std::count_if(asked, state().events.end(),
                          [](const std::string &e) { return e.rfind("start ", 0) == 0; }),
            c.message.empty() ? (probed ? 2 : 1) : 0);
  EXPECT_EQ(fake_kernel32::command_lines().size(), c.message.empty() ? (probed ? 4u : 3u) : 2u);
  EXPECT_EQ(count_cancels(), 2);
  EXPECT_EQ(status_text().find(R"("pending":1)") != std::string::npos, c.message.empty());
}

const std::string no_sleep = "sleep is not available on this machine";
const std::string no_hibernate = "hibernate is not available on this machine";

INSTANTIATE_TEST_SUITE_P(
    Table, PowerCapabilities,
    ::testing::Values(
        Capabilities{"S1 alone", "sleep", machine(true, false, false, false, false), ""},
        Capabilities{"S2 alone", "sleep", machine(false, true, false, false, false), ""},
        Capabilities{"S3 alone", "sleep", machine(false, false, true, false, false), ""},
        Capabilities{"S4 alone", "sleep", machine(false, false, false, true, true), no_sleep},
        Capabilities{"no sleep state", "sleep", machine(false, false, false, false, false),
                     no_sleep},
        Capabilities{"unreadable", "sleep", std::nullopt, ""},
        Capabilities{"S4 and a hibernation file", "hibernate",
                     machine(false, false, false, true, true), ""},
        Capabilities{"no S4", "hibernate", machine(true, true, true, false, true),
                     no_hibernate + " (no S4 state)"},
        Capabilities{"no hibernation file", "hibernate", machine(false, false, true, true, false),
                     no_hibernate + " (no hibernation file)"},
        Capabilities{"neither", "hibernate", machine(false, false, true, false, false),
                     no_hibernate + " (no S4 state, no hibernation file)"},
        Capabilities{"unreadable", "hibernate", std::nullopt, ""},
        Capabilities{"Modern Standby", "sleep", modern_standby(), ""},
        Capabilities{"a full hibernation file", "hibernate", hibernation_file_type(2), ""},
        Capabilities{"a hibernation file of unknown type (older Windows)", "hibernate",
                     hibernation_file_type(0), ""},
        Capabilities{"a reduced hibernation file", "hibernate", hibernation_file_type(1),
                     no_hibernate + " (the hibernation file is reduced; powercfg /h /type full "
                                    "makes a full one)"},
        Capabilities{"a reduced hibernation file and no S4", "hibernate", [] {
                       fake_kernel32::power_capabilities c = hibernation_file_type(1);
                       c.SystemS4 = 0;
                       return c;
                     }(),
                     no_hibernate + " (no S4 state)"}));

struct SleepCase {
  const char *name;
  std::optional<fake_kernel32::power_capabilities> capabilities;
  std::string script;  // what PowerShell runs once the wait is over; empty: display off
};

void PrintTo(const SleepCase &c, std::ostream *os) { *os << c.name; }

class SleepCommand : public WinBackend, public ::testing::WithParamInterface<SleepCase> {};

// Sleep suspends where there is an S1-S3 state; on Modern Standby it turns
// the display off, which is how the session enters standby there.
TEST_P(SleepCommand, FollowsTheMachinesSleepStates) {
  const SleepCase &c = GetParam();
  state().capabilities = c.capabilities;
  ASSERT_EQ(pmk_schedule("sleep", 60), 1) << pmk_last_error();
  EXPECT_EQ(state().starts.back().command_line,
            helper_line(60, c.script.empty() ? powershell_encoded(system_dir, display_off_script)
                                             : powershell(system_dir, c.script)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SleepCommand,
    ::testing::Values(
        SleepCase{"S3", machine(false, false, true, false, false), suspend_script},
        SleepCase{"S3 and AoAc", [] {
                    fake_kernel32::power_capabilities c = machine(false, false, true, false, false);
                    c.AoAc = 1;
                    return c;
                  }(),
                  suspend_script},
        SleepCase{"Modern Standby", modern_standby(), ""},
        SleepCase{"unreadable", std::nullopt, suspend_script}));

struct ProbeCase {
  const char *name;
  Outcome answer;
  std::string message;  // empty: armed
};

void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class LanguageProbe : public WinBackend, public ::testing::WithParamInterface<ProbeCase> {};

const std::string no_powershell_sleep = "cannot arm sleep: Windows PowerShell ";

// Before sleep is armed, the same PowerShell is asked whether it runs in
// full language mode, which its sleep command needs; any other answer, and
// a PowerShell that does not start, refuse sleep.
TEST_P(LanguageProbe, DecidesWhetherSleepIsArmed) {
  const ProbeCase &c = GetParam();
  state().powershell = c.answer;
  const int result = pmk_schedule("sleep", 60);
  EXPECT_EQ(std::string(pmk_last_error()), c.message);
  EXPECT_EQ(result, c.message.empty() ? 1 : 0);
  // The cancels, the question, then the helper when the answer was right.
  const Lines lines = fake_kernel32::command_lines();
  ASSERT_EQ(lines.size(), c.message.empty() ? 4u : 3u);
  EXPECT_EQ(lines[2], language_probe);
  const fake_kernel32::Start &probe = state().starts[2];
  EXPECT_EQ(probe.application_name,
            system_dir + "\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(probe.creation_flags, CREATE_NO_WINDOW);
  EXPECT_EQ(probe.current_directory, std::nullopt);
  EXPECT_EQ(status_text().find(R"("pending":1)") != std::string::npos, c.message.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LanguageProbe,
    ::testing::Values(
        ProbeCase{"full language", Outcome{0, 64, true}, ""},
        ProbeCase{"constrained language", Outcome{0, 65, true},
                  no_powershell_sleep +
                      "runs in constrained language mode here (AppLocker, WDAC or Smart App "
                      "Control), which refuses its sleep command"},
        ProbeCase{"another language mode", Outcome{0, 66, true},
                  no_powershell_sleep +
                      "does not run in full language mode here, which its sleep command needs"},
        ProbeCase{"exit 0", Outcome{0, 0, true},
                  no_powershell_sleep +
                      "gave no answer to whether it runs in full language mode (exit 0)"},
        ProbeCase{"a script it refuses to run", Outcome{0, 1, true},
                  no_powershell_sleep +
                      "gave no answer to whether it runs in full language mode (exit 1)"},
        ProbeCase{"a crash", Outcome{0, 0xC0000005u, true},
                  no_powershell_sleep +
                      "gave no answer to whether it runs in full language mode (exit 3221225477)"},
        ProbeCase{"an exit status it cannot read", Outcome{0, 64, false},
                  no_powershell_sleep +
                      "gave no answer to whether it runs in full language mode (exit 1)"},
        ProbeCase{"no PowerShell", Outcome{2, 0, true},
                  "cannot arm sleep: Windows PowerShell, which puts the machine to sleep, "
                  "cannot be started (2)"}));

TEST_F(WinBackend, OnlySleepAsksPowerShell) {
  state().powershell = Outcome{0, 65, true};
  for (const char *action : {"hibernate", "lock"}) {
    EXPECT_EQ(pmk_schedule(action, 60), 1) << action << ": " << pmk_last_error();
    for (const std::string &line : fake_kernel32::command_lines())
      EXPECT_NE(line, language_probe) << action;
  }
}

// powrprof.dll is no load-time import: it is loaded from the system
// directory alone, only while the capabilities are read, and freed.
TEST_F(WinBackend, PowrprofIsLoadedFromTheSystemDirectoryOnlyWhileItIsAsked) {
  for (const char *action : {"sleep", "hibernate"}) {
    SCOPED_TRACE(action);
    state().events.clear();
    ASSERT_EQ(pmk_schedule(action, 60), 1) << pmk_last_error();
    const auto load =
        std::find(state().events.begin(), state().events.end(), "load powrprof.dll from system32");
    ASSERT_NE(load, state().events.end());
    HMODULE powrprof = nullptr;
    for (const auto &[handle, name] : state().modules)
      if (name == "powrprof.dll") powrprof = handle;
    const std::string module = state().handle_names.at(powrprof);
    EXPECT_EQ(Lines(load, load + 4), (Lines{"load powrprof.dll from system32",
                                            "find GetPwrCapabilities", "power capabilities",
                                            "free " + module}));
    const Lines open = fake_kernel32::open_handles();
    EXPECT_EQ(std::count(open.begin(), open.end(), module), 0);
  }
}

struct Unreadable {
  const char *name;
  DWORD load_error;
  bool export_missing;
  Lines events;  // from the load on, up to the first start
};

void PrintTo(const Unreadable &c, std::ostream *os) { *os << c.name; }

class UnreadableCapabilities : public WinBackend,
                               public ::testing::WithParamInterface<Unreadable> {};

// Capabilities that cannot be read arm the action as asked.
TEST_P(UnreadableCapabilities, ArmAsAsked) {
  const Unreadable &c = GetParam();
  state().load_library_error = c.load_error;
  state().capabilities_export_missing = c.export_missing;
  for (const char *action : {"sleep", "hibernate"}) {
    SCOPED_TRACE(action);
    state().events.clear();
    ASSERT_EQ(pmk_schedule(action, 60), 1) << pmk_last_error();
    const auto load =
        std::find(state().events.begin(), state().events.end(), "load powrprof.dll from system32");
    ASSERT_NE(load, state().events.end());
    Lines seen(load, load + static_cast<std::ptrdiff_t>(c.events.size()));
    for (std::string &event : seen)
      if (event.rfind("free ", 0) == 0) event = "free";  // whichever module it was
    EXPECT_EQ(seen, c.events);
    EXPECT_EQ(std::count(state().events.begin(), state().events.end(), "power capabilities"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableCapabilities,
    ::testing::Values(
        // Windows 7 without KB2533623 knows no LOAD_LIBRARY_SEARCH_SYSTEM32.
        Unreadable{"no such search flag", 87, false, {"load powrprof.dll from system32"}},
        Unreadable{"no powrprof", 126, false, {"load powrprof.dll from system32"}},
        Unreadable{"no GetPwrCapabilities in it", 0, true,
                   {"load powrprof.dll from system32", "find GetPwrCapabilities", "free"}}));

TEST_F(WinBackend, LockAsksNothingOfThePowerCapabilities) {
  state().capabilities = machine(false, false, false, false, false);
  ASSERT_EQ(pmk_schedule("lock", 60), 1);
  for (const std::string &event : state().events) {
    EXPECT_NE(event, "power capabilities");
    EXPECT_EQ(event.rfind("load powrprof", 0), std::string::npos) << event;
  }
}

TEST_F(WinBackend, MissingPowerStateLeavesARecordedHelperRunning) {
  ASSERT_EQ(pmk::win::schedule_helper("lock", 30, nullptr, 0), 0);
  state().capabilities = machine(false, false, false, false, false);
  state().events.clear();
  EXPECT_EQ(pmk::win::schedule_helper("sleep", 30, nullptr, 0), -1);
  EXPECT_EQ(state().events, (Lines{"load powrprof.dll from system32", "find GetPwrCapabilities",
                                   "power capabilities", "free M3"}));
}

// --- The system directory in the helper's line ---------------------------------

// Each command of the line, as cmd.exe splits it: what /c runs, and what
// follows each "&" and each "if" test.
Lines commands_of(const std::string &line) {
  std::string rest = line.substr(line.find(" /c ") + 4);
  Lines commands;
  for (;;) {
    const std::size_t join = rest.find(" & ");
    commands.push_back(rest.substr(0, join));
    if (join == std::string::npos) break;
    rest = rest.substr(join + 3);
  }
  Lines programs;
  for (std::string command : commands) {
    for (const std::string test : {"if not errorlevel 1 ", "if errorlevel 0 "})
      if (command.rfind(test, 0) == 0) command = command.substr(test.size());
    programs.push_back(command.substr(0, command.find(' ')));
  }
  return programs;
}

// The line's every program word, cmd.exe's own included, is a full path in
// the system directory: cmd.exe would otherwise look for timeout, rundll32
// and shutdown on PATH when the current directory is left out of its search.
TEST_F(WinBackend, EveryProgramOfTheHelperLineIsAFullPathInTheSystemDirectory) {
  for (const char *action : {"hibernate", "sleep", "lock", "sleep on Modern Standby"}) {
    SCOPED_TRACE(action);
    const bool modern_standby = std::string(action) == "sleep on Modern Standby";
    if (modern_standby) {
      fake_kernel32::power_capabilities capabilities{};
      capabilities.AoAc = 1;
      state().capabilities = capabilities;
    }
    ASSERT_EQ(pmk_schedule(modern_standby ? "sleep" : action, 60), 1) << pmk_last_error();
    const std::string line = state().starts.back().command_line;
    const std::string first = line.substr(0, line.find(' '));
    EXPECT_EQ(first, system_dir + "\\cmd.exe");
    const Lines programs = commands_of(line);
    ASSERT_EQ(programs.size(), 2u) << line;
    EXPECT_EQ(programs[0], system_dir + "\\timeout.exe");
    EXPECT_EQ(programs[1].rfind(system_dir + "\\", 0), 0u) << programs[1];
    EXPECT_NE(programs[1].find(".exe"), std::string::npos) << programs[1];
  }
}

struct Directory {
  std::string directory;
  bool plain;  // cmd.exe reads it as one plain name
};

void PrintTo(const Directory &c, std::ostream *os) { *os << c.directory; }

class SystemDirectory : public WinBackend, public ::testing::WithParamInterface<Directory> {};

// A directory that cmd.exe would read as more than a name is refused, never
// written into the line; every other one is written as it is.
TEST_P(SystemDirectory, IsWrittenIntoTheLineOnlyWhenCmdReadsItAsAPlainName) {
  const Directory &c = GetParam();
  state().system_directory = c.directory;
  for (const char *action : {"hibernate", "sleep", "lock"}) {
    SCOPED_TRACE(action);
    const std::size_t starts = state().starts.size();
    const int result = pmk_schedule(action, 60);
    if (c.plain) {
      ASSERT_EQ(result, 1) << pmk_last_error();
      const std::string expected =
          std::string(action) == "lock"        ? helper_line(60, lock_command(c.directory), c.directory)
          : std::string(action) == "hibernate" ? helper_line(60, hibernate_command(c.directory), c.directory)
                                               : helper_line(60, powershell_sleep(c.directory), c.directory);
      EXPECT_EQ(state().starts.back().command_line, expected);
      EXPECT_EQ(state().starts.back().application_name, c.directory + "\\cmd.exe");
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(std::string(pmk_last_error()),
                std::string("cannot arm ") + action + ": the system directory " + c.directory +
                    " holds a blank or a character that cmd.exe reads as more than a name");
      EXPECT_EQ(state().starts.size(), starts + 2);  // the two cancels alone
      EXPECT_EQ(state().starts.back().command_line, cancel);
      EXPECT_EQ(status_text().find(R"("pending":1)"), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SystemDirectory,
    ::testing::Values(Directory{"D:\\WINNT\\System32", true},
                      Directory{"C:\\Windows.old-2\\sys_32", true},
                      // The longest a system directory can be.
                      Directory{"C:\\" + std::string(MAX_PATH - 4, 'd'), true},
                      Directory{"C:\\Program Files\\system32", false},
                      Directory{"C:\\a&b\\system32", false}, Directory{"C:\\a|b", false},
                      Directory{"C:\\a<b", false}, Directory{"C:\\a>b", false},
                      Directory{"C:\\a^b", false}, Directory{"C:\\%windir%", false},
                      Directory{"C:\\a\"b", false}, Directory{"C:\\a(b)", false},
                      Directory{"C:\\a!b", false}, Directory{"C:\\a,b", false},
                      Directory{"C:\\a;b", false}, Directory{"C:\\a=b", false},
                      Directory{"C:\\a\tb", false}));

}  // namespace

// --- What the helper's action needs of this process ------------------------------

// One machine or session that a helper's action may not be able to act on,
// and what each action then does.
struct NeedCase {
  const char *name;
  std::function<void()> set_up;
  const char *action;
  std::string message;  // empty: armed
};

void PrintTo(const NeedCase &c, std::ostream *os) { *os << c.name << ", " << c.action; }

class HelperNeeds : public WinBackend, public ::testing::WithParamInterface<NeedCase> {};

// A refusal comes before anything starts but the two cancels, and leaves
// nothing pending; the rest arm as before.
TEST_P(HelperNeeds, RefuseWhatCouldNeverActAndArmTheRest) {
  const NeedCase &c = GetParam();
  c.set_up();
  const int result = pmk_schedule(c.action, 60);
  EXPECT_EQ(std::string(pmk_last_error()), c.message);
  EXPECT_EQ(result, c.message.empty() ? 1 : 0);
  const Lines lines = fake_kernel32::command_lines();
  if (c.message.empty()) {
    EXPECT_GE(lines.size(), 3u);
  } else {
    EXPECT_EQ(lines, (Lines{cancel, cancel}));
  }
  EXPECT_EQ(status_text().find(R"("pending":1)") != std::string::npos, c.message.empty());
}

const std::string policy_refusal =
    " is not available: the command prompt is disabled by policy (DisableCMD), and the delayed "
    "helper runs cmd.exe";
const std::string hidden_station =
    " needs the signed-in user's desktop, and this process runs on a window station that is not "
    "visible (a service, an SSH or WinRM session, or a task that runs whether the user is logged "
    "on or not)";
const std::string lock_hidden = "lock is not available: locking the workstation" + hidden_station;
const std::string standby_hidden =
    "sleep is not available: sleep on this Modern Standby machine turns the display off, which" +
    hidden_station;
const std::string no_right =
    " is not available: this process lacks the right to shut the system down "
    "(SeShutdownPrivilege), which hibernate and sleep need; on Windows Server only "
    "Administrators and Backup Operators hold it by default";

void user_policy(DWORD value) { state().disable_cmd_user = value; }
void machine_policy(DWORD value) { state().disable_cmd_machine = value; }
void hidden_window_station() { state().window_station_flags = 0; }
void standard_user_on_server() {
  auto &privileges = state().token_privileges;
  privileges.erase(std::remove_if(privileges.begin(), privileges.end(),
                                  [](const auto &p) { return p.first == "SeShutdownPrivilege"; }),
                   privileges.end());
}

std::vector<NeedCase> need_cases() {
  std::vector<NeedCase> cases;
  const char *helper_actions[] = {"hibernate", "sleep", "lock"};
  // The command prompt policy stops every helper, and no countdown.
  for (const char *action : helper_actions) {
    const std::string refused = action + policy_refusal;
    cases.push_back({"the user's policy at 1", [] { user_policy(1); }, action, refused});
    cases.push_back({"the user's policy at 2", [] { user_policy(2); }, action, refused});
    cases.push_back({"the machine's policy at 1", [] { machine_policy(1); }, action, refused});
    cases.push_back({"the machine's policy at 2", [] { machine_policy(2); }, action, refused});
    cases.push_back({"the user's at 0, the machine's at 1",
                     [] {
                       user_policy(0);
                       machine_policy(1);
                     },
                     action, refused});
    cases.push_back({"the policy at 0", [] { user_policy(0); }, action, ""});
    cases.push_back({"the policy at 3", [] { machine_policy(3); }, action, ""});
    cases.push_back({"the policy as text",
                     [] {
                       user_policy(1);
                       state().disable_cmd_is_text = true;
                     },
                     action, ""});
    cases.push_back({"no advapi32 to read it", [] {
                       user_policy(1);
                       state().missing_exports = {"RegGetValueW"};
                     },
                     action, ""});
  }
  for (const char *action : {"shutdown", "restart"}) {
    cases.push_back({"the policy at 1", [] { user_policy(1); }, action, ""});
    cases.push_back({"a hidden window station", hidden_window_station, action, ""});
    cases.push_back({"no right to shut down", standard_user_on_server, action, ""});
  }
  // The interactive desktop: lock, and sleep where it turns the display off.
  cases.push_back({"a hidden window station", hidden_window_station, "lock", lock_hidden});
  cases.push_back({"a hidden window station", hidden_window_station, "hibernate", ""});
  cases.push_back({"a hidden window station, S3", hidden_window_station, "sleep", ""});
  cases.push_back({"a hidden window station, Modern Standby",
                   [] {
                     hidden_window_station();
                     state().capabilities = modern_standby();
                   },
                   "sleep", standby_hidden});
  cases.push_back({"a visible window station, Modern Standby",
                   [] { state().capabilities = modern_standby(); }, "sleep", ""});
  cases.push_back({"a window station of other flags only",
                   [] { state().window_station_flags = 0x10; }, "lock", lock_hidden});
  cases.push_back({"window station flags that cannot be read",
                   [] { state().window_station_flags = std::nullopt; }, "lock", ""});
  cases.push_back({"no window station", [] { state().no_window_station = true; }, "lock", ""});
  cases.push_back({"no user32 to ask", [] {
                     hidden_window_station();
                     state().missing_exports = {"GetUserObjectInformationW"};
                   },
                   "lock", ""});
  // The right to shut down: hibernate, and sleep where it suspends.
  cases.push_back({"no right to shut down", standard_user_on_server, "hibernate",
                   "hibernate" + no_right});
  cases.push_back({"no right to shut down, S3", standard_user_on_server, "sleep",
                   "sleep" + no_right});
  cases.push_back({"no right to shut down, Modern Standby",
                   [] {
                     standard_user_on_server();
                     state().capabilities = modern_standby();
                   },
                   "sleep", ""});
  cases.push_back({"no right to shut down", standard_user_on_server, "lock", ""});
  cases.push_back({"the right held and enabled",
                   [] { state().token_privileges = {{"SeShutdownPrivilege", 2}}; }, "hibernate",
                   ""});
  cases.push_back({"the right alone among many, last",
                   [] {
                     state().token_privileges = {{"SeChangeNotifyPrivilege", 3},
                                                 {"SeUndockPrivilege", 0},
                                                 {"SeTimeZonePrivilege", 0},
                                                 {"SeBackupPrivilege", 0},
                                                 {"SeIncreaseWorkingSetPrivilege", 0},
                                                 {"SeShutdownPrivilege", 0}};
                   },
                   "sleep", ""});
  cases.push_back({"a token with no privileges at all",
                   [] { state().token_privileges.clear(); }, "hibernate", "hibernate" + no_right});
  cases.push_back({"a token that cannot be opened", [] {
                     standard_user_on_server();
                     state().open_token_error = 5;
                   },
                   "hibernate", ""});
  cases.push_back({"a token that cannot be read", [] {
                     standard_user_on_server();
                     state().token_information_error = 5;
                   },
                   "hibernate", ""});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, HelperNeeds, ::testing::ValuesIn(need_cases()));

// The policy is read from both roots, at the policy's own key, as a DWORD;
// the token is opened for querying only and closed again, and the libraries
// asked are freed.
TEST_F(WinBackend, NeedsAreAskedOfTheSystemAndLeaveNothingOpen) {
  ASSERT_EQ(pmk_schedule("hibernate", 60), 1) << pmk_last_error();
  const Lines &events = state().events;
  for (const char *event : {"registry HKCU DisableCMD", "registry HKLM DisableCMD",
                            "privilege value SeShutdownPrivilege", "token privileges K1",
                            "close K1", "load advapi32.dll from system32"})
    EXPECT_NE(std::find(events.begin(), events.end(), event), events.end()) << event;
  for (const auto &[module, name] : state().modules)
    EXPECT_FALSE(state().handles.at(module)) << name << " is left loaded";
  // Asked before the helper starts.
  const auto helper_start = std::find_if(events.begin(), events.end(), [](const std::string &e) {
    return e.rfind("start " + system_dir + "\\cmd.exe", 0) == 0;
  });
  EXPECT_LT(std::find(events.begin(), events.end(), "registry HKLM DisableCMD"), helper_start);
}

// A PowerShell that a security product holds never answers: the question is
// given up after 20 s and the probe ended, so that the core's lock is not
// held for good, and sleep is refused.
TEST_F(WinBackend, LanguageQuestionThatIsNeverAnsweredIsEndedAndRefusesSleep) {
  state().powershell.hangs = true;
  EXPECT_EQ(pmk_schedule("sleep", 60), 0);
  EXPECT_EQ(std::string(pmk_last_error()),
            "cannot arm sleep: Windows PowerShell did not answer within 20 s whether it runs in "
            "full language mode (a security product may be holding it), and was ended");
  const auto probe = std::find(state().events.begin(), state().events.end(), "start " + language_probe);
  ASSERT_NE(probe, state().events.end());
  EXPECT_EQ(Lines(probe + 1, probe + 6),
            (Lines{"wait P3 20000", "terminate P3 1", "wait P3 2000", "close P3", "close T3"}));
  EXPECT_EQ(state().processes.at(fake_kernel32::process_handle(3)).terminated_with, 1u);
  EXPECT_EQ(fake_kernel32::command_lines().size(), 3u);  // two cancels and the question
  EXPECT_EQ(status_text().find(R"("pending":1)"), std::string::npos);
}
