// Scenarios for the Windows backend under a real Win32 (Wine), with real
// waits. Every program the backend starts is a logging stand-in (standin.cpp)
// in the system directory, so each scenario reads from the log what was
// started, from where, with which command line and in which folder, and when.
//
//   pmk_wine_<target>.exe SCENARIO     runs one scenario, prints its checks
//                                      and "N passed, N failed"
//
// Each scenario runs in a process of its own (the backend's state is
// per process), so the stage runs them side by side.
//
// Where Wine and Windows differ, and what the stage can show of it:
// - Wine ships no timeout.exe; the stand-in's is the only one. A real
//   timeout fails at once when its input is not a console; the stand-in is
//   told by a variable to exit at once with a given status instead.
// - Wine runs a native program in system32 in place of its own only when
//   WINEDLLOVERRIDES names it native; the stage sets that up.
// - Wine's cmd.exe runs the right side of "&&" even when the left side
//   failed, which Windows' does not; the failing-timeout scenario holds
//   whatever form the helper uses to what both do.
// - Wine 8 here reports S1, S4 and a hibernation file to GetPwrCapabilities,
//   and 0 for AoAc and HiberFileType, and Wine never puts the machine to
//   sleep, so the stage cannot show a missing sleep state, Modern Standby, a
//   reduced hibernation file or a clock that pauses while asleep; the fake
//   kernel32 tests do. The display-off line is run through cmd.exe here
//   directly instead.
// - Wine has no PowerShell; the stand-in answers the backend's language-mode
//   question as told, and its cost here is that of starting the stand-in.
// - Under both, cmd.exe gets a console host (conhost.exe) of its own, which
//   belongs to the helper's tree like timeout.exe.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "processes.h"
#include "win/pmk_win_helper.h"
#include "target.h"
#include "utf16_base64.h"

namespace {

using namespace pmk::wine;

constexpr int delay_s = 5;
constexpr std::uint64_t delay_ms = delay_s * 1000u;
constexpr DWORD poll_ms = 50;
// How long a program may take to start, or a helper to act once its
// timeout is over, before it counts as never coming. The machine may be
// loaded by other builds (a start can then take seconds), so every wait for
// something that must come is this long, and ends as soon as it comes.
constexpr std::uint64_t start_limit_ms = 60000;
// How long a scenario watches for something that must not come, after it
// would have been due.
constexpr std::uint64_t quiet_watch_ms = 6000;
// How long an ended process tree may take to be gone after the call that
// ended it has returned, on a loaded machine; each wait ends as soon as its
// process has gone.
constexpr DWORD tree_end_grace_ms = 30000;

const char *const stand_in_names[] = {"shutdown.exe", "rundll32.exe", "timeout.exe",
                                      "powershell.exe", "cmd.exe"};

// ---------------------------------------------------------------- places

std::string system_directory() {
  char buffer[MAX_PATH];
  const UINT length = GetSystemDirectoryA(buffer, sizeof buffer);
  return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
}

std::string current_directory() {
  char buffer[MAX_PATH];
  const DWORD length = GetCurrentDirectoryA(sizeof buffer, buffer);
  return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
}

std::string this_program() {
  char buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
}

std::string folder_of(const std::string &path) { return path.substr(0, path.rfind('\\')); }

std::string file_name_of(const std::string &path) {
  const std::size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_text_ignoring_case(const std::string &a, const std::string &b) {
  return _stricmp(a.c_str(), b.c_str()) == 0;
}

bool file_exists(const std::string &path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// ---------------------------------------------------------------- the log

struct start {
  std::string kind;  // "run", or "PLANTED" for a copy outside the system directory
  std::uint64_t tick_ms;  // when it started, by GetTickCount64
  std::string path;
  std::string command_line;
  std::string directory;
};

std::string g_log_path;

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

std::vector<start> read_log(const std::string &path = g_log_path) {
  std::vector<start> starts;
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return starts;
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    text.append(buffer, got);
  std::fclose(file);
  for (const std::string &line : split(text, '\n')) {
    if (line.empty()) continue;  // a line is only whole once its newline is there
    std::vector<std::string> fields = split(line, '\t');
    if (fields.size() != 5) continue;
    starts.push_back({fields[0], std::strtoull(fields[1].c_str(), nullptr, 10), fields[2],
                      fields[3], fields[4]});
  }
  return starts;
}

std::vector<start> starts_of(const std::vector<start> &log, const std::string &program) {
  std::vector<start> found;
  for (const start &s : log)
    if (same_text_ignoring_case(file_name_of(s.path), program)) found.push_back(s);
  return found;
}

// The command line after its first word, blanks squeezed: how cmd.exe
// spaces out the arguments of a program it starts is its own business.
std::string arguments_of(const std::string &command_line) {
  std::size_t i = 0;
  if (!command_line.empty() && command_line[0] == '"') {
    i = command_line.find('"', 1);
    i = i == std::string::npos ? command_line.size() : i + 1;
  } else {
    while (i < command_line.size() && command_line[i] != ' ') ++i;
  }
  std::string squeezed;
  for (; i < command_line.size(); ++i) {
    const char c = command_line[i];
    if (c == ' ' || c == '\t') {
      if (!squeezed.empty() && squeezed.back() != ' ') squeezed += ' ';
    } else {
      squeezed += c;
    }
  }
  if (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
  return squeezed;
}

std::string describe(const std::vector<start> &log) {
  std::string text;
  for (const start &s : log)
    text += "\n      " + s.kind + " " + s.path + " [" + s.command_line + "] in " + s.directory;
  return text.empty() ? std::string(" (nothing)") : text;
}

std::string describe_log() { return describe(read_log()); }

const std::string cancel_command = "shutdown.exe /a";

// The backend's question to PowerShell before it arms sleep.
bool is_language_probe(const start &s) {
  const std::string probe = std::string(" ") + pmk::win::language_probe_arguments.c_str();
  return same_text_ignoring_case(file_name_of(s.path), "powershell.exe") &&
         s.command_line.size() >= probe.size() &&
         s.command_line.compare(s.command_line.size() - probe.size(), probe.size(), probe) == 0;
}

// The starts that act: neither a cancel command, nor the helper's wait, nor
// the question to PowerShell.
bool is_action_start(const start &s) {
  return s.command_line != cancel_command &&
         !same_text_ignoring_case(file_name_of(s.path), "timeout.exe") && !is_language_probe(s);
}

bool is_timeout_start(const start &s) {
  return same_text_ignoring_case(file_name_of(s.path), "timeout.exe");
}

// The scenarios' clock, the one the stand-ins log their starts by.
std::uint64_t now_ms() { return GetTickCount64(); }

// Waits until the log holds a start that `wanted` accepts, or until the
// clock reaches `until_ms`. Gives the tick at which that start logged
// itself (never 0), or 0 when none came.
template <typename Predicate>
std::uint64_t wait_for(Predicate wanted, std::uint64_t until_ms) {
  for (;;) {
    const std::uint64_t now = now_ms();
    for (const start &s : read_log())
      if (wanted(s)) return s.tick_ms != 0 ? s.tick_ms : 1;
    if (now >= until_ms) return 0;
    Sleep(poll_ms);
  }
}

std::uint64_t wait_for_start(const std::string &program, std::uint64_t until_ms) {
  return wait_for(
      [&](const start &s) { return same_text_ignoring_case(file_name_of(s.path), program); },
      until_ms);
}

void sleep_until(std::uint64_t until_ms) {
  for (std::uint64_t now = now_ms(); now < until_ms; now = now_ms())
    Sleep(static_cast<DWORD>(until_ms - now < 1000 ? until_ms - now : 1000));
}

// When a helper's action comes, and when its timeout started; 0 for what
// never came. The action is due once that timeout's wait is over, so it is
// waited for from then, not from when it was armed: on a loaded machine the
// starts before it can take seconds.
struct action_times {
  std::uint64_t timeout_ms = 0;
  std::uint64_t action_ms = 0;
};

action_times wait_for_action() {
  action_times t;
  t.timeout_ms = wait_for(is_timeout_start, now_ms() + start_limit_ms);
  check(t.timeout_ms != 0, "the helper's timeout starts", describe_log());
  if (t.timeout_ms == 0) return t;
  t.action_ms = wait_for(is_action_start, t.timeout_ms + delay_ms + start_limit_ms);
  check(t.action_ms != 0, "the action runs once the timeout's wait is over", describe_log());
  if (t.action_ms != 0)
    std::printf("  info the action came %lld ms after the timeout's wait was over\n",
                static_cast<long long>(t.action_ms - (t.timeout_ms + delay_ms)));
  return t;
}

// What a helper must not have done by the time its action would have been
// due, plus a while: waits until then.
void watch_until_past_due(std::uint64_t armed_ms) {
  sleep_until(armed_ms + delay_ms + quiet_watch_ms);
}

// ---------------------------------------------------------------- processes

// Every process descended from this one.
std::vector<process> descendants() { return descendants_of(GetCurrentProcessId()); }

// The descendants still there once those that were ended have had
// tree_end_grace_ms to go (the wait ends as soon as none is left).
std::vector<process> descendants_after_end() {
  std::vector<process> left = descendants();
  for (const std::uint64_t give_up = now_ms() + tree_end_grace_ms;
       !left.empty() && now_ms() < give_up; left = descendants())
    Sleep(poll_ms);
  return left;
}

std::string names_of(const std::vector<process> &processes) {
  std::string text;
  for (const process &p : processes) text += (text.empty() ? "" : ", ") + p.name;
  return text.empty() ? std::string("none") : text;
}

std::string names_left(const std::vector<process> &left) {
  return names_of(left) + (left.empty() ? "" : " (still there " +
                                                   std::to_string(tree_end_grace_ms / 1000) +
                                                   " s on; the machine may be overloaded)");
}

bool has_process(const std::vector<process> &processes, const char *name) {
  for (const process &p : processes)
    if (same_text_ignoring_case(p.name, name)) return true;
  return false;
}

// Handles kept open across the call that should end the tree, so that a
// process id reused meanwhile cannot pass for a survivor or hide one.
struct watched_tree {
  std::vector<process> members;
  std::vector<HANDLE> handles;
  watched_tree() = default;
  watched_tree(const watched_tree &) = delete;
  watched_tree &operator=(const watched_tree &) = delete;
  ~watched_tree() {
    for (HANDLE h : handles)
      if (h != nullptr) CloseHandle(h);
  }
};

void watch(watched_tree &tree, const std::vector<process> &members) {
  tree.members = members;
  bool all_open = true;
  for (const process &p : members) {
    tree.handles.push_back(OpenProcess(SYNCHRONIZE, FALSE, p.id));
    all_open = all_open && tree.handles.back() != nullptr;
  }
  check(all_open, "every process of the helper's tree can be watched", names_of(members));
}

// The members still running after the grace time.
std::vector<process> survivors(const watched_tree &tree) {
  std::vector<process> running;
  for (std::size_t i = 0; i < tree.members.size(); ++i) {
    HANDLE h = tree.handles[i];
    if (h != nullptr && WaitForSingleObject(h, tree_end_grace_ms) == WAIT_TIMEOUT)
      running.push_back(tree.members[i]);
  }
  return running;
}

// ---------------------------------------------------------------- expectations

// What the helper runs once its wait is over: the program, by its path under
// the system directory, and its arguments. PowerShell's script comes
// encoded; `script` is what it must decode to.
struct helper_action {
  const char *action;
  const char *program;  // under the system directory
  const char *arguments;
  const char *script;   // for PowerShell, or null
};

constexpr helper_action helper_actions[] = {
    {"hibernate", "shutdown.exe", "/h", nullptr},
    {"sleep", "WindowsPowerShell\\v1.0\\powershell.exe", pmk::win::suspend_arguments.c_str(),
     pmk::win::suspend_script},
    {"lock", "rundll32.exe", "user32.dll,LockWorkStation", nullptr},
};

// The script that PowerShell's -EncodedCommand argument carries: base64 of
// UTF-16LE, decoded here on its own; "?" when it is not that.
std::string decoded_script_of(const std::string &arguments) {
  const std::string option = "-EncodedCommand ";
  const std::size_t at = arguments.find(option);
  if (at == std::string::npos) return "?";
  const std::size_t start = at + option.size();
  return decode_utf16_base64(arguments.substr(start, arguments.find(' ', start) - start));
}

// What PowerShell runs, from the command line it was started with: the
// words after -Command as Windows' own splitting gives them
// (CommandLineToArgvW) joined with blanks, as PowerShell joins them, or the
// -EncodedCommand script; "?" when it is neither.
std::string script_of(const std::string &command_line) {
  const std::string plain = " -Command ";
  const std::size_t at = command_line.find(plain);
  if (at == std::string::npos) return decoded_script_of(arguments_of(command_line));
  // A program word first, as CommandLineToArgvW takes the first word as one.
  const std::string rest = "x " + command_line.substr(at + plain.size());
  std::wstring wide(rest.begin(), rest.end());
  int count = 0;
  LPWSTR *words = CommandLineToArgvW(wide.c_str(), &count);
  if (words == nullptr) return "?";
  std::string script;
  for (int i = 1; i < count; ++i) {
    if (i > 1) script += ' ';
    for (const wchar_t *c = words[i]; *c != 0; ++c)
      script += *c < 0x80 ? static_cast<char>(*c) : '?';
  }
  LocalFree(words);
  return script;
}

const helper_action *helper_action_for(std::string_view action) {
  for (const helper_action &h : helper_actions)
    if (action == h.action) return &h;
  return nullptr;
}

// The helper and everything it starts run in the system directory, so that
// cmd.exe finds its programs there before anywhere else.
std::string helper_directory() { return system_directory(); }

struct armed {
  bool ok = false;
  std::uint64_t deadline_ms = 0;
  std::string error;  // the error text after the schedule, which may hold a cancel's failure
};

armed arm(const char *action, const char *expected_mechanism) {
  char mechanism[64] = {};
  char error[512] = {};
  armed result;
  const std::uint64_t before = now_ms();
  result.ok = target_schedule(action, delay_s, mechanism, sizeof mechanism, error, sizeof error);
  result.deadline_ms = before + delay_ms;
  result.error = error;
  check(result.ok, std::string("\"") + action + "\" is armed", error);
  check(std::string_view(mechanism) == expected_mechanism,
        std::string("mechanism word is \"") + expected_mechanism + "\"", mechanism);
  return result;
}

// The programs started by `run_process`: from the system directory, in the
// host's own current directory.
void check_direct_start(const start &s, const std::string &command_line) {
  check(same_text_ignoring_case(s.path, system_directory() + "\\shutdown.exe"),
        "[" + command_line + "] runs the system directory's shutdown.exe", s.path);
  check(s.command_line == command_line, "[" + command_line + "] is the exact command line",
        s.command_line);
  check(same_text_ignoring_case(s.directory, current_directory()),
        "[" + command_line + "] runs in the host's current directory", s.directory);
}

void check_helper_start(const start &s, const std::string &program, const std::string &arguments) {
  check(same_text_ignoring_case(s.path, system_directory() + "\\" + program),
        program + " runs from the system directory", s.path);
  check(arguments_of(s.command_line) == arguments, program + " gets [" + arguments + "]",
        s.command_line);
  check(same_text_ignoring_case(s.directory, helper_directory()),
        program + " runs in the helper's directory", s.directory);
}

std::vector<start> only_cancels_removed(const std::vector<start> &log) {
  std::vector<start> rest;
  for (const start &s : log)
    if (s.command_line != cancel_command) rest.push_back(s);
  return rest;
}

// ---------------------------------------------------------------- scenarios

// "shutdown" and "restart": three cancels (the core's abort, the seam's own,
// the mechanism's), then the countdown with the comment tag; an abort
// cancels once more.
void scenario_countdown(const char *action, const char *flag) {
  const armed a = arm(action, "shutdown.exe");
  const std::string schedule_command =
      std::string("shutdown.exe ") + flag + " /t 5 /c \"kelvoria-pmkclock\"";
  std::vector<start> log = read_log();
  check(log.size() == 4, "four starts: three cancels, then the schedule",
        describe(log) + "\n      error text: [" + a.error + "]");
  for (std::size_t i = 0; i < log.size() && i < 4; ++i)
    check_direct_start(log[i], i < 3 ? cancel_command : schedule_command);

  target_abort();
  log = read_log();
  check(log.size() == 5, "an abort starts one more cancel", describe(log));
  if (log.size() == 5) check_direct_start(log[4], cancel_command);
}

// "hibernate", "sleep", "lock": the helper waits with timeout, then acts
// when its delay is over, not before.
void scenario_helper_fires(const char *action) {
  const helper_action *expected = helper_action_for(action);
  const armed a = arm(action, "helper");
  if (!a.ok || expected == nullptr) return;

  const action_times t = wait_for_action();
  check(t.action_ms == 0 || (t.action_ms >= a.deadline_ms && t.action_ms >= t.timeout_ms + delay_ms),
        "the action does not run before its delay",
        t.action_ms != 0 ? std::to_string(static_cast<long long>(a.deadline_ms - t.action_ms)) +
                               " ms early"
                         : "");

  const std::vector<start> log = read_log();
  const std::vector<start> cancels = starts_of(log, "shutdown.exe");
  std::size_t cancel_count = 0;
  for (const start &s : cancels)
    if (s.command_line == cancel_command) {
      ++cancel_count;
      check_direct_start(s, cancel_command);
    }
  check(cancel_count == 2, "two cancels before the helper starts", describe(log));

  // Sleep asks PowerShell its language mode, once, before the helper starts:
  // the system directory's PowerShell, in the host's current directory.
  std::vector<start> probes;
  for (const start &s : log)
    if (is_language_probe(s)) probes.push_back(s);
  const bool sleep = std::string_view(action) == "sleep";
  check(probes.size() == (sleep ? 1u : 0u),
        sleep ? "PowerShell is asked its language mode once" : "PowerShell is asked nothing",
        describe(log));
  if (!probes.empty()) {
    check(same_text_ignoring_case(probes[0].path,
                                  system_directory() + "\\WindowsPowerShell\\v1.0\\powershell.exe"),
          "the question goes to the system directory's PowerShell", probes[0].path);
    check(same_text_ignoring_case(probes[0].directory, current_directory()),
          "the question runs in the host's current directory", probes[0].directory);
    check(script_of(probes[0].command_line) == pmk::win::language_probe_script,
          "PowerShell receives the question intact", script_of(probes[0].command_line));
    check(probes[0].command_line.find(" -Command \"") != std::string::npos,
          "as plain -Command text", probes[0].command_line);
    const std::vector<start> waits = starts_of(log, "timeout.exe");
    check(!waits.empty() && probes[0].tick_ms <= waits[0].tick_ms,
          "the question comes before the helper's wait", describe(log));
  }

  const std::vector<start> waits = starts_of(log, "timeout.exe");
  check(waits.size() == 1, "one timeout", describe(log));
  if (!waits.empty()) check_helper_start(waits[0], "timeout.exe", "/t 5 /nobreak");

  std::vector<start> acts;
  for (const start &s : log)
    if (is_action_start(s)) acts.push_back(s);
  check(acts.size() == 1, "one action start", describe(log));
  if (!acts.empty()) {
    check_helper_start(acts[0], expected->program, expected->arguments);
    check(GetModuleHandleA("powrprof.dll") == nullptr,
          "powrprof.dll is not left loaded in the host");
    if (expected->script != nullptr)
      check(script_of(acts[0].command_line) == expected->script,
            "PowerShell receives its script intact through cmd.exe",
            script_of(acts[0].command_line));
  }

  target_abort();
}

// An abort while the helper waits ends its whole tree, and nothing fires.
void scenario_abort() {
  const armed a = arm("lock", "helper");
  if (!a.ok) return;
  check(wait_for_start("timeout.exe", now_ms() + start_limit_ms) != 0,
        "the helper's timeout has started");
  watched_tree tree;
  watch(tree, descendants());
  check(has_process(tree.members, "cmd.exe") && has_process(tree.members, "timeout.exe"),
        "the helper's tree holds cmd.exe and timeout.exe", names_of(tree.members));

  target_abort();
  const std::vector<process> left = survivors(tree);
  check(left.empty(), "nothing of the helper's tree runs after the abort",
        "still running: " + names_of(left));

  watch_until_past_due(a.deadline_ms - delay_ms);
  const std::vector<start> log = read_log();
  check(wait_for(is_action_start, 0) == 0, "the aborted action never runs", describe(log));
  {
    const std::vector<process> still_there = descendants_after_end();
    check(still_there.empty(), "no process of this host is left", names_left(still_there));
  }
}

// A new schedule ends the waiting helper's tree before it arms its own.
void scenario_replace() {
  const armed first = arm("lock", "helper");
  if (!first.ok) return;
  check(wait_for_start("timeout.exe", now_ms() + start_limit_ms) != 0,
        "the first helper's timeout has started");
  watched_tree tree;
  watch(tree, descendants());

  const armed second = arm("hibernate", "helper");
  const std::vector<process> left = survivors(tree);
  check(left.empty(), "nothing of the replaced helper's tree runs",
        "still running: " + names_of(left));
  if (!second.ok) return;

  // The second helper's timeout is the one that started after the first's.
  const std::uint64_t second_timeout_ms = wait_for(
      [&](const start &s) { return is_timeout_start(s) && s.tick_ms >= second.deadline_ms - delay_ms; },
      now_ms() + start_limit_ms);
  check(second_timeout_ms != 0, "the replacing helper's timeout starts", describe_log());
  const std::uint64_t fired_ms =
      second_timeout_ms == 0
          ? 0
          : wait_for(is_action_start, second_timeout_ms + delay_ms + start_limit_ms);
  check(fired_ms != 0, "the replacing hibernate runs");
  check(fired_ms == 0 || fired_ms >= second.deadline_ms, "not before its own delay");
  watch_until_past_due(first.deadline_ms - delay_ms);
  const std::vector<start> log = read_log();
  std::vector<start> acts;
  for (const start &s : log)
    if (is_action_start(s)) acts.push_back(s);
  check(acts.size() == 1 && arguments_of(acts[0].command_line) == "/h",
        "only the replacing hibernate ran, never the replaced lock", describe(log));
  check(starts_of(log, "timeout.exe").size() == 2, "each helper started one timeout",
        describe(log));
  target_abort();
}

// How a started process ended: whether it did within the start limit, and
// its exit status (1 when that cannot be read).
struct exit_status {
  bool exited;
  DWORD code;
};

// Waits up to the start limit for `process` to end, then closes it.
exit_status wait_and_close(HANDLE process) {
  exit_status status{WaitForSingleObject(process, static_cast<DWORD>(start_limit_ms)) ==
                         WAIT_OBJECT_0,
                     1};
  GetExitCodeProcess(process, &status.code);
  CloseHandle(process);
  return status;
}

// How arm-and-exit ends.
constexpr DWORD armed_plainly = 0;
constexpr DWORD armed_with_a_note = 3;  // the error text warns of a job that holds the helper

// Starts this program as a host that arms "lock" and exits, inside `job`
// when one is given, and waits for it to exit. Gives the clock reading after
// it has gone, or 0 when it did not arm as `expected` says.
std::uint64_t run_host_that_arms_and_exits(HANDLE job, DWORD expected = armed_plainly) {
  const std::string command = "\"" + this_program() + "\" arm-and-exit";
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION host{};
  // Suspended until it is in the job, so that nothing it starts escapes it.
  const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE,
                                      CREATE_SUSPENDED, nullptr, nullptr, &startup, &host);
  check(started != FALSE, "a host that arms \"lock\" and exits is started");
  if (started == FALSE) return 0;
  if (job != nullptr)
    check(AssignProcessToJobObject(job, host.hProcess) != FALSE, "that host is in the job");
  ResumeThread(host.hThread);
  CloseHandle(host.hThread);
  const exit_status host_end = wait_and_close(host.hProcess);
  const bool exited = host_end.exited;
  const DWORD host_exit = host_end.code;
  check(exited && host_exit == expected,
        expected == armed_plainly ? "that host armed, with no note, and exited"
                                  : "that host armed, with a note that a job holds the helper, "
                                    "and exited",
        "exit " + std::to_string(host_exit));
  return exited && host_exit == expected ? now_ms() : 0;
}

// The lock of a host that has gone comes once its timeout's wait is over,
// after the host exited and not before its delay.
void check_fires_after_host(std::uint64_t before, std::uint64_t host_gone_ms) {
  if (host_gone_ms == 0) return;
  const action_times t = wait_for_action();
  check(t.action_ms == 0 || (t.action_ms > host_gone_ms && t.action_ms >= before + delay_ms),
        "the lock runs after its host has gone, and not before its delay", describe_log());
}

// The names of the processes in `job` now; false when it cannot be asked.
bool processes_in_job(HANDLE job, std::vector<std::string> &names) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[255];
  } ids{};
  if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr) ==
      FALSE)
    return false;
  for (const PROCESSENTRY32 &entry : all_processes())
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i)
      if (ids.list.ProcessIdList[i] == entry.th32ProcessID) names.push_back(entry.szExeFile);
  return true;
}

// A helper still fires after the program that armed it has exited.
void scenario_outlives_host() {
  const std::uint64_t before = now_ms();
  check_fires_after_host(before, run_host_that_arms_and_exits(nullptr));
}

// A host in a job that kills its processes when it closes (a terminal tab, a
// remote shell): the helper breaks away from it and still fires after the
// job has been closed. Nothing of the helper's may be in that job when it
// closes: neither cmd.exe nor its timeout.
void scenario_outlives_killing_job() {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  check(job != nullptr, "a job object is had");
  if (job == nullptr) return;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  check(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                sizeof limits) != FALSE,
        "the job kills its processes when it closes, and lets them break away");
  const std::uint64_t before = now_ms();
  const std::uint64_t host_gone_ms = run_host_that_arms_and_exits(job);
  std::vector<std::string> in_job;
  check(processes_in_job(job, in_job), "the job's processes can be listed");
  std::string helpers;
  for (const std::string &name : in_job)
    if (same_text_ignoring_case(name, "cmd.exe") || same_text_ignoring_case(name, "timeout.exe"))
      helpers += " " + name;
  check(helpers.empty(), "nothing of the helper's is in the job that kills on close", helpers);
  CloseHandle(job);
  check_fires_after_host(before, host_gone_ms);
}

// A host in a job that lets nothing break away: the helper's first start is
// refused, it starts inside that job instead, and still fires after its host
// has gone while the job stays open.
void scenario_in_job_without_breakaway() {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  check(job != nullptr, "a job object is had");
  if (job == nullptr) return;
  const std::uint64_t before = now_ms();
  const std::uint64_t host_gone_ms = run_host_that_arms_and_exits(job, armed_with_a_note);
  // The listing that shows the killing job free of the helper finds it here.
  std::vector<std::string> in_job;
  check(processes_in_job(job, in_job), "the job's processes can be listed");
  bool helper_in_job = false;
  for (const std::string &name : in_job) helper_in_job |= same_text_ignoring_case(name, "cmd.exe");
  check(helper_in_job, "the helper runs inside that job");
  check_fires_after_host(before, host_gone_ms);
  CloseHandle(job);
}

int arm_and_exit() {
  char mechanism[64];
  char error[512];
  const bool ok = target_schedule("lock", delay_s, mechanism, sizeof mechanism, error, sizeof error);
  if (!ok) std::printf("  arm-and-exit: %s\n", error);
  if (!ok) return 1;
  // Exits with the helper armed and its handle never closed by us.
  const std::string_view note = error;
  if (note.empty()) return static_cast<int>(armed_plainly);
  const bool held = note.find("runs inside a job that it could not leave") != std::string_view::npos;
  return held ? static_cast<int>(armed_with_a_note) : 4;
}

// A helper whose timeout ends with anything but 0 does not act: the action
// would otherwise happen at once instead of after the delay. `status` as
// PMK_STANDIN_TIMEOUT_EXIT takes it: 1 (no console), 4294967295 (-1, ended
// by Stop-Process), 3221225786 (0xC000013A, ended by Ctrl+C); the last two
// are negative to cmd.exe, which "if not errorlevel 1" alone lets through.
void scenario_timeout_fails(const char *status) {
  SetEnvironmentVariableA("PMK_STANDIN_TIMEOUT_EXIT", status);
  const armed a = arm("lock", "helper");
  SetEnvironmentVariableA("PMK_STANDIN_TIMEOUT_EXIT", nullptr);
  if (!a.ok) return;
  check(wait_for_start("timeout.exe", now_ms() + start_limit_ms) != 0,
        std::string("the timeout that exits with ") + status + " has run");
  watch_until_past_due(a.deadline_ms - delay_ms);
  const std::vector<start> log = read_log();
  check(wait_for(is_action_start, 0) == 0, "no action after a failed wait", describe(log));
  target_abort();
}

// PowerShell in constrained language mode (AppLocker, WDAC, Smart App
// Control), or with any answer but full language mode's: sleep is refused
// before a helper starts.
void scenario_sleep_refused(const char *answer, const char *message) {
  SetEnvironmentVariableA("PMK_STANDIN_LANGUAGE_EXIT", answer);
  char mechanism[64] = {};
  char error[512] = {};
  const bool ok =
      target_schedule("sleep", delay_s, mechanism, sizeof mechanism, error, sizeof error);
  SetEnvironmentVariableA("PMK_STANDIN_LANGUAGE_EXIT", nullptr);
  check(!ok, std::string("sleep is refused when PowerShell answers ") + answer);
  check(std::string_view(error) == message, "with the message naming PowerShell and why", error);
  const std::vector<start> log = read_log();
  std::size_t probes = 0;
  for (const start &s : log) probes += is_language_probe(s) ? 1u : 0u;
  check(probes == 1, "PowerShell was asked once", describe(log));
  check(starts_of(log, "timeout.exe").empty(), "no helper started", describe(log));
  {
    const std::vector<process> still_there = descendants_after_end();
    check(still_there.empty(), "no process of this host is left", names_left(still_there));
  }
}

// What asking PowerShell adds to arming sleep: sleep and hibernate (which
// reads the power capabilities too, but asks nothing) armed in turn, each
// timed from the call to its return. Printed for whoever measures that
// cost (docs/windows.md); the stage asserts nothing of the time itself.
void scenario_probe_cost() {
  constexpr int rounds = 5;
  std::vector<std::uint64_t> sleep_ms;
  std::vector<std::uint64_t> hibernate_ms;
  for (int i = 0; i < rounds; ++i) {
    for (const char *action : {"sleep", "hibernate"}) {
      char mechanism[64] = {};
      char error[512] = {};
      const std::uint64_t before = now_ms();
      const bool ok = target_schedule(action, 600, mechanism, sizeof mechanism, error, sizeof error);
      const std::uint64_t took = now_ms() - before;
      check(ok, std::string("\"") + action + "\" is armed", error);
      (std::string_view(action) == "sleep" ? sleep_ms : hibernate_ms).push_back(took);
    }
  }
  target_abort();
  auto median = [](std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0ull : static_cast<unsigned long long>(v[v.size() / 2]);
  };
  std::size_t probes = 0;
  for (const start &s : read_log()) probes += is_language_probe(s) ? 1u : 0u;
  check(probes == static_cast<std::size_t>(rounds), "PowerShell was asked once per sleep armed", std::to_string(probes));
  std::printf("  info arming took %llu ms for sleep and %llu ms for hibernate (medians of %d): "
              "the language-mode question adds about %lld ms\n",
              median(sleep_ms), median(hibernate_ms), rounds,
              static_cast<long long>(median(sleep_ms)) -
                  static_cast<long long>(median(hibernate_ms)));
}

// Sleep on a Modern Standby machine runs the display-off script. Wine
// reports S1-S3, so the backend never picks it here; this runs its helper
// line through cmd.exe as the backend would, to show that the encoded script
// reaches PowerShell intact through cmd.exe.
void scenario_display_off_line() {
  const pmk::win::helper_command *command =
      pmk::win::helper_command_for(pmk::win::helper_step::display_off);
  char line[pmk::win::helper_line_size];
  const bool built =
      command != nullptr && pmk::win::format_helper_line(line, sizeof line, system_directory(),
                                                         *command, delay_s) ==
                                pmk::win::line_status::ok;
  check(built, "the display-off helper line is built");
  if (!built) return;
  const std::string shell = system_directory() + "\\cmd.exe";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION helper{};
  const BOOL started = CreateProcessA(shell.c_str(), line, nullptr, nullptr, FALSE,
                                      CREATE_NO_WINDOW, nullptr, system_directory().c_str(),
                                      &startup, &helper);
  check(started != FALSE, "it starts");
  if (started == FALSE) return;
  CloseHandle(helper.hThread);
  const bool ended =
      WaitForSingleObject(helper.hProcess, static_cast<DWORD>(delay_ms + start_limit_ms)) ==
      WAIT_OBJECT_0;
  CloseHandle(helper.hProcess);
  check(ended, "it waits and ends");
  const std::vector<start> acts = [] {
    std::vector<start> found;
    for (const start &s : read_log())
      if (is_action_start(s)) found.push_back(s);
    return found;
  }();
  check(acts.size() == 1, "one action start", describe_log());
  if (acts.empty()) return;
  check_helper_start(acts[0], "WindowsPowerShell\\v1.0\\powershell.exe",
                     pmk::win::display_off_arguments.c_str());
  check(script_of(acts[0].command_line) == pmk::win::display_off_script,
        "PowerShell receives the display-off script intact",
        script_of(acts[0].command_line));
}

// Dry-run mode arms nothing: only the cancel commands of the aborts run.
void scenario_dry_run() {
  SetEnvironmentVariableA("PMK_DRY_RUN", "1");
  const std::uint64_t before = now_ms();
  arm("lock", "stub");
  arm("shutdown", "stub");
  target_abort();  // after a dry run: nothing to cancel
  watch_until_past_due(before);
  const std::vector<start> log = read_log();
  check(log.size() == 3, "three starts in all: two cancels, then one", describe(log));
  check(only_cancels_removed(log).empty(), "every start is the cancel command", describe(log));
  for (const start &s : log) check_direct_start(s, cancel_command);
  {
    const std::vector<process> still_there = descendants_after_end();
    check(still_there.empty(), "no process of this host is left", names_left(still_there));
  }
  SetEnvironmentVariableA("PMK_DRY_RUN", nullptr);
}

// The planted copies are in place, and one that runs is seen as planted, so
// that "no planted copy ran" in every other scenario means something.
void scenario_planted() {
  for (const char *name : stand_in_names) {
    check(file_exists(folder_of(this_program()) + "\\" + name),
          std::string("a planted ") + name + " lies beside the program");
    check(file_exists(current_directory() + "\\" + name),
          std::string("a planted ") + name + " lies in the current directory");
  }
  const std::string planted = current_directory() + "\\shutdown.exe";
  const std::string real = system_directory() + "\\shutdown.exe";
  for (const std::string &program : {planted, real}) {
    std::string command = "\"" + program + "\" /?";
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION p{};
    if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                       nullptr, nullptr, &startup, &p) != FALSE) {
      WaitForSingleObject(p.hProcess, INFINITE);
      CloseHandle(p.hProcess);
      CloseHandle(p.hThread);
    }
  }
  std::vector<start> log = read_log();
  check(log.size() == 2 && log[0].kind == "PLANTED" && log[1].kind == "run",
        "a planted copy logs itself as planted, the system's copy does not", describe(log));

  // The planted powrprof.dll logs itself when it is loaded.
  const std::string planted_dll = folder_of(this_program()) + "\\powrprof.dll";
  check(file_exists(planted_dll), "a planted powrprof.dll lies beside the program");
  check(file_exists(current_directory() + "\\powrprof.dll"),
        "a planted powrprof.dll lies in the current directory");
  HMODULE loaded = LoadLibraryA(planted_dll.c_str());
  if (loaded != nullptr) FreeLibrary(loaded);
  log = read_log();
  check(log.size() == 3 && log[2].kind == "PLANTED" &&
            same_text_ignoring_case(file_name_of(log[2].path), "powrprof.dll"),
        "the planted powrprof.dll logs itself as planted when it is loaded", describe(log));
}

// pmkctl.exe, linked against pmkclock.dll and beside it, run as a user runs
// it inside a job that forbids breakaway: it arms, warns that the job holds
// the helper, and the lock still comes.
void scenario_pmkctl_warns() {
  const std::string pmkctl = folder_of(this_program()) + "\\pmkctl.exe";
  check(file_exists(pmkctl), "pmkctl.exe lies beside pmkclock.dll");
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  check(job != nullptr, "a job object is had");
  if (job == nullptr || !file_exists(pmkctl)) return;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const std::string output_path = g_log_path + ".pmkctl";
  HANDLE output = CreateFileA(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  check(output != INVALID_HANDLE_VALUE, "pmkctl's output can be kept");
  if (output == INVALID_HANDLE_VALUE) return;
  std::string command = "\"" + pmkctl + "\" --detach lock " + std::to_string(delay_s);
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process{};
  const std::uint64_t before = now_ms();
  const BOOL started = CreateProcessA(pmkctl.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr,
                                      &startup, &process);
  CloseHandle(output);
  check(started != FALSE, "pmkctl.exe starts");
  if (started == FALSE) return;
  check(AssignProcessToJobObject(job, process.hProcess) != FALSE, "pmkctl runs in the job");
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  const bool exited =
      WaitForSingleObject(process.hProcess, static_cast<DWORD>(start_limit_ms)) == WAIT_OBJECT_0;
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  std::string said;
  if (std::FILE *file = std::fopen(output_path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      said.append(buffer, got);
    std::fclose(file);
  }
  check(exited && code == 0, "pmkctl --detach arms and exits 0", said);
  check(said.find("pmkctl: warning: armed, but the helper runs inside a job that it could not "
                  "leave: the lock may not happen") != std::string::npos,
        "pmkctl warns that the job holds the helper", said);
  check(said.find("\"mechanism\":\"helper\"") != std::string::npos,
        "and prints the status document", said);
  const action_times t = wait_for_action();
  check(t.action_ms == 0 || t.action_ms >= before + delay_ms, "the lock does not come early");
  CloseHandle(job);
}

// A PowerShell that a security product holds never answers the
// language-mode question: the backend gives up after its limit, ends the
// probe and refuses sleep, and the next call is not held up.
void scenario_probe_never_answers() {
  SetEnvironmentVariableA("PMK_STANDIN_LANGUAGE_EXIT", "never");
  char mechanism[64] = {};
  char error[512] = {};
  const std::uint64_t before = now_ms();
  const bool ok =
      target_schedule("sleep", delay_s, mechanism, sizeof mechanism, error, sizeof error);
  const std::uint64_t took = now_ms() - before;
  SetEnvironmentVariableA("PMK_STANDIN_LANGUAGE_EXIT", nullptr);
  check(!ok, "sleep is refused when PowerShell never answers");
  check(std::string_view(error) ==
            "cannot arm sleep: Windows PowerShell did not answer within 20 s whether it runs in "
            "full language mode (a security product may be holding it), and was ended",
        "with the message saying that PowerShell did not answer in time", error);
  std::printf("  info the unanswered question returned after %llu ms\n",
              static_cast<unsigned long long>(took));
  const std::vector<start> log = read_log();
  check(starts_of(log, "timeout.exe").empty(), "no helper started", describe(log));
  const std::vector<process> still_there = descendants_after_end();
  check(still_there.empty(), "the probe was ended: no process of this host is left",
        names_left(still_there));
  const armed again = arm("lock", "helper");
  if (again.ok) target_abort();
}

const std::string hidden_station_refusal =
    "lock is not available: locking the workstation needs the signed-in user's desktop, and "
    "this process runs on a window station that is not visible (a service, an SSH or WinRM "
    "session, or a task that runs whether the user is logged on or not)";

// Run as a host started on a window station of its own, as a service's or
// a remote session's: lock is refused, hibernate and sleep (S3 under Wine)
// need no desktop and are armed. Exits with the number of failed checks.
int arm_on_hidden_station() {
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  check(GetUserObjectInformationW(GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof flags,
                                  &needed) != FALSE &&
            (flags.dwFlags & WSF_VISIBLE) == 0,
        "this host's window station is not visible");
  char mechanism[64] = {};
  char error[512] = {};
  check(!target_schedule("lock", delay_s, mechanism, sizeof mechanism, error, sizeof error),
        "lock is refused on a window station that is not visible");
  check(std::string_view(error) == hidden_station_refusal,
        "with the message that lock needs the user's desktop", error);
  for (const char *action : {"hibernate", "sleep"}) {
    arm(action, "helper");
    target_abort();
  }
  return g_failed;
}

// Starts this program on a window station and desktop of its own (not
// visible, as every one but WinSta0 is) and lets it arm there.
void scenario_hidden_window_station() {
  HWINSTA original = GetProcessWindowStation();
  const std::wstring station_name = L"pmk-hidden-" + std::to_wstring(GetCurrentProcessId());
  HWINSTA station = CreateWindowStationW(station_name.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
  check(station != nullptr, "a window station of its own is made");
  if (station == nullptr) return;
  HDESK desktop = nullptr;
  if (SetProcessWindowStation(station) != FALSE) {
    desktop = CreateDesktopW(L"pmk-desktop", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    SetProcessWindowStation(original);
  }
  check(desktop != nullptr, "with a desktop on it");
  if (desktop == nullptr) {
    CloseWindowStation(station);
    return;
  }
  std::wstring desktop_path = station_name + L"\\pmk-desktop";
  std::string program = this_program();
  std::wstring command = L"\"" + std::wstring(program.begin(), program.end()) + L"\" on-hidden-station";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop_path.data();
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION host{};
  std::fflush(stdout);
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &host);
  check(started != FALSE, "a host is started on that desktop");
  if (started != FALSE) {
    CloseHandle(host.hThread);
    const exit_status end = wait_and_close(host.hProcess);
    check(end.exited && end.code == 0,
          "that host refused lock and armed hibernate and sleep (its checks above)",
          "exit " + std::to_string(end.code));
  }
  CloseDesktop(desktop);
  CloseWindowStation(station);
}

// Run alone, with DisableCMD set in the prefix's registry by the stage
// (reg add) and removed after it. Wine's cmd.exe ignores the policy, so the
// refusal is the backend's own: every helper action is refused before a
// helper starts, and shutdown, which needs no cmd.exe, is armed.
void scenario_cmd_disabled() {
  for (const char *action : {"hibernate", "sleep", "lock"}) {
    char mechanism[64] = {};
    char error[512] = {};
    check(!target_schedule(action, delay_s, mechanism, sizeof mechanism, error, sizeof error),
          std::string(action) + " is refused while the command prompt is disabled");
    check(std::string_view(error) ==
              std::string(action) +
                  " is not available: the command prompt is disabled by policy (DisableCMD), "
                  "and the delayed helper runs cmd.exe",
          "with the message naming the policy", error);
  }
  const std::vector<start> log = read_log();
  check(starts_of(log, "timeout.exe").empty(), "no helper started", describe(log));
  {
    const std::vector<process> still_there = descendants_after_end();
    check(still_there.empty(), "no process of this host is left", names_left(still_there));
  }
  arm("shutdown", "shutdown.exe");
  target_abort();
}

struct scenario {
  const char *name;
  void (*run)();
  bool plants_expected;  // the scenario runs a planted copy on purpose
  const char *only_for = nullptr;  // a target's name, or null for both
  // Changes the prefix (its registry), so the stage runs it by itself, after
  // the others, and never lists it with them.
  bool alone = false;
};

const scenario scenarios[] = {
    {"shutdown", [] { scenario_countdown("shutdown", "/s"); }, false},
    {"restart", [] { scenario_countdown("restart", "/r"); }, false},
    {"hibernate", [] { scenario_helper_fires("hibernate"); }, false},
    {"sleep", [] { scenario_helper_fires("sleep"); }, false},
    {"lock", [] { scenario_helper_fires("lock"); }, false},
    {"abort", scenario_abort, false},
    {"replace", scenario_replace, false},
    {"outlives-host", scenario_outlives_host, false},
    {"outlives-killing-job", scenario_outlives_killing_job, false},
    {"in-job-without-breakaway", scenario_in_job_without_breakaway, false},
    {"timeout-fails", [] { scenario_timeout_fails("1"); }, false},
    {"timeout-exits-minus-1", [] { scenario_timeout_fails("4294967295"); }, false},
    {"timeout-exits-ntstatus", [] { scenario_timeout_fails("0xC000013A"); }, false},
    {"dry-run", scenario_dry_run, false},
    {"sleep-constrained",
     [] {
       scenario_sleep_refused("65",
                              "cannot arm sleep: Windows PowerShell runs in constrained language "
                              "mode here (AppLocker, WDAC or Smart App Control), which refuses "
                              "its sleep command");
     },
     false},
    {"sleep-unanswered",
     [] {
       scenario_sleep_refused("0", "cannot arm sleep: Windows PowerShell gave no answer to "
                                   "whether it runs in full language mode (exit 0)");
     },
     false},
    {"sleep-probe-cost", scenario_probe_cost, false},
    {"display-off-line", scenario_display_off_line, false},
    {"pmkctl-warns", scenario_pmkctl_warns, false, "dll"},
    {"probe-never-answers", scenario_probe_never_answers, false},
    {"hidden-window-station", scenario_hidden_window_station, false},
    {"cmd-disabled", scenario_cmd_disabled, false, nullptr, true},
    {"planted", scenario_planted, true},
};

}  // namespace

int main(int argc, char **argv) {
  // Whatever the caller exported: the dry-run scenario sets one itself.
  SetEnvironmentVariableA("PMK_DRY_RUN", nullptr);
  if (argc < 2) {
    std::printf("usage: %s SCENARIO | list\n", argc > 0 ? argv[0] : "pmk_wine");
    return 2;
  }
  const std::string_view wanted = argv[1];
  if (wanted == "list" || wanted == "list-alone") {
    for (const scenario &s : scenarios)
      if ((s.only_for == nullptr || std::string_view(s.only_for) == target_name()) &&
          s.alone == (wanted == "list-alone"))
        std::printf("%s\n", s.name);
    return 0;
  }
  char why[512] = {};
  if (wanted == "arm-and-exit") {
    // The log is the scenario's, inherited.
    if (!target_open(why, sizeof why)) {
      std::printf("%s: %s\n", target_name(), why);
      return 2;
    }
    return arm_and_exit();
  }
  if (wanted == "on-hidden-station") {
    char log_path[MAX_PATH];
    const DWORD got = GetEnvironmentVariableA("PMK_STANDIN_LOG", log_path, sizeof log_path);
    if (got > 0 && got < sizeof log_path) g_log_path = log_path;
    if (!target_open(why, sizeof why)) {
      std::printf("%s: %s\n", target_name(), why);
      return 2;
    }
    return arm_on_hidden_station();
  }

  for (const scenario &s : scenarios) {
    if (wanted != s.name) continue;
    g_log_path = current_directory() + "\\" + target_name() + "-" + s.name + ".log";
    DeleteFileA(g_log_path.c_str());
    // Every start the backend makes, and every start of theirs, is logged
    // here: the stand-ins inherit the variable through the helper. Set
    // before the target is opened, so that a planted DLL loaded with
    // pmkclock.dll logs itself too.
    SetEnvironmentVariableA("PMK_STANDIN_LOG", g_log_path.c_str());
    std::printf("%s/%s\n", target_name(), s.name);
    if (!target_open(why, sizeof why)) {
      std::printf("%s: %s\n", target_name(), why);
      return 2;
    }
    s.run();
    if (!s.plants_expected) {
      std::vector<start> planted;
      for (const start &st : read_log())
        if (st.kind != "run") planted.push_back(st);
      check(planted.empty(), "no planted copy ran or was loaded", describe(planted));
    }
    std::printf("%s/%s: %d passed, %d failed\n", target_name(), s.name, g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
  }
  std::printf("no scenario named %s\n", argv[1]);
  return 2;
}
