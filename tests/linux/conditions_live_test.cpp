// pmkctl waiting for conditions on this machine, in dry run: real load holds
// each wait, and the end of the load releases it. These tests read the whole
// machine's CPU, network and disk, so they run with the machine to
// themselves (label live; see tests/conditions.cmake); each bound adapts to
// what the machine does just before the load, plus a margin.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "machine_load.h"
#include "private_logind.h"

namespace {

using namespace std::chrono_literals;
using machine_load::Environment;
using machine_load::Process;

constexpr auto hold_seconds = 5;

struct Folder {
  private_logind::TemporaryFolder folder;
  std::string file(const std::string &name) const { return folder.path + "/" + name; }
};

// pmkctl --detach --json with `conditions`, arming lock in 1m, in dry run.
std::vector<std::string> pmkctl_waiting(const std::vector<std::string> &conditions) {
  std::vector<std::string> argv = {PMKCTL_PATH, "--detach", "--json"};
  argv.insert(argv.end(), conditions.begin(), conditions.end());
  argv.insert(argv.end(), {"lock", "1m"});
  return argv;
}

const Environment dry_run = {{"PMK_DRY_RUN", "1"}};

// While the load runs, the wait goes on; once it has stopped, the wait ends
// with the action armed (in dry run: the stub's status document).
void expect_held_then_released(Process &pmkctl, const std::function<void()> &stop_load) {
  ASSERT_TRUE(pmkctl.wait_for_output("waiting for ", 10s)) << pmkctl.output();
  std::this_thread::sleep_for(std::chrono::seconds(2 * hold_seconds + 2));
  ASSERT_TRUE(pmkctl.running()) << "the wait ended under load:\n" << pmkctl.output();
  EXPECT_EQ(pmkctl.output().find("the conditions hold"), std::string::npos) << pmkctl.output();
  stop_load();
  // Generous: another process may keep the machine busy for a while after.
  const int code = pmkctl.wait(120s);
  const std::string output = pmkctl.output();
  ASSERT_EQ(code, 0) << output;
  EXPECT_NE(output.find("the conditions hold"), std::string::npos) << output;
  EXPECT_NE(output.find("\"pending\":1,\"action\":\"lock\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"mechanism\":\"stub\""), std::string::npos) << output;
}

std::string whole(double value) { return std::to_string(static_cast<long long>(value)); }

// Why no load of this test's own can hold the whole machine's CPU, or "".
// Under taskset, say, it may run on only some of the CPUs, and the others
// stay idle whatever it starts.
std::string cpu_load_out_of_reach() {
  if (machine_load::find_program("stress-ng").empty()) return "no stress-ng";
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) < online)
    return "this process may run on " + std::to_string(CPU_COUNT(&usable)) + " of the machine's " +
           std::to_string(online) + " CPUs, so no load of its own can hold the whole machine's CPU";
  return "";
}

TEST(LiveConditions, CpuLoadHoldsTheWaitAndItsEndReleasesIt) {
  if (const std::string why = cpu_load_out_of_reach(); !why.empty()) GTEST_SKIP() << why;
  const double before = machine_load::cpu_use_over(3s);
  // stress-ng on every core takes all the time that is left: near 100%.
  if (before > 80) GTEST_SKIP() << "the machine is busy already (" << before << "%)";
  const double bound = std::clamp(before + 15, 35.0, 95.0);
  Folder folder;
  machine_load::CpuLoad load(folder.file("stress.log"));
  std::this_thread::sleep_for(2s);
  Process pmkctl(pmkctl_waiting({"--cpu-below", whole(bound), "--quiet-for",
                                 std::to_string(hold_seconds)}),
                 dry_run, folder.file("pmkctl.out"));
  expect_held_then_released(pmkctl, [&] { load.stop(); });
}

TEST(LiveConditions, TrafficOverAVethPairHoldsTheWait) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  machine_load::VethTraffic traffic;
  const double before = machine_load::peak_net_rate(3s);
  const double bound = std::max(before * 2 + 200e3, 500e3);
  Folder folder;
  traffic.start(std::max(bound * 10, 20e6));
  std::this_thread::sleep_for(1s);
  Process pmkctl(pmkctl_waiting({"--net-below", whole(bound), "--quiet-for",
                                 std::to_string(hold_seconds)}),
                 dry_run, folder.file("pmkctl.out"));
  expect_held_then_released(pmkctl, [&] { traffic.stop(); });
}

TEST(LiveConditions, DirectWritesHoldTheDiskWait) {
  const double before = machine_load::peak_disk_rate(3s);
  const double bound = std::max(before * 2 + 20e6, 50e6);
  if (bound > 1e9) GTEST_SKIP() << "the disks are busy already (" << before << " B/s)";
  Folder folder;
  machine_load::DiskWrites writes(PMK_BUILD_DIR, folder.file("dd.log"));
  std::this_thread::sleep_for(1s);
  Process pmkctl(pmkctl_waiting({"--disk-below", whole(bound), "--quiet-for",
                                 std::to_string(hold_seconds)}),
                 dry_run, folder.file("pmkctl.out"));
  expect_held_then_released(pmkctl, [&] { writes.stop(); });
}

// Xvfb on a display of the test's own; xdotool moves its pointer.
class PrivateDisplay {
 public:
  explicit PrivateDisplay(const std::string &log)
      : number_(free_display()),
        server_({machine_load::find_program("Xvfb"), ":" + number_, "-nolisten", "tcp",
                 "-screen", "0", "640x480x24"},
                {}, log) {
    const std::string socket = "/tmp/.X11-unix/X" + number_;
    struct stat info{};
    for (int i = 0; i < 100 && stat(socket.c_str(), &info) != 0; ++i)
      std::this_thread::sleep_for(100ms);
  }
  std::string name() const { return ":" + number_; }
  void move_pointer(int x, int y) {
    Process xdotool({machine_load::find_program("xdotool"), "mousemove", std::to_string(x),
                     std::to_string(y)},
                    {{"DISPLAY", name()}}, "/dev/null");
    xdotool.wait(5s);
  }

 private:
  // A display number that no server holds (its lock file is not there).
  static std::string free_display() {
    for (;;) {
      const std::string number = std::to_string(machine_load::random_number(400, 999));
      if (access(("/tmp/.X" + number + "-lock").c_str(), F_OK) != 0) return number;
    }
  }
  std::string number_;
  Process server_;
};

TEST(LiveConditions, InputOnTheXDisplayHoldsTheIdleWait) {
  if (machine_load::find_program("Xvfb").empty() || machine_load::find_program("xdotool").empty())
    GTEST_SKIP() << "no Xvfb or xdotool";
  Folder folder;
  PrivateDisplay display(folder.file("xvfb.log"));
  Environment environment = dry_run;
  environment.emplace_back("DISPLAY", display.name());
  Process pmkctl(pmkctl_waiting({"--idle", std::to_string(hold_seconds)}), environment,
                 folder.file("pmkctl.out"), {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"});
  std::atomic<bool> moving{true};
  std::thread input([&] {
    for (int step = 0; moving; ++step) {
      display.move_pointer(10 + step % 50, 10 + step % 40);
      std::this_thread::sleep_for(500ms);
    }
  });
  expect_held_then_released(pmkctl, [&] {
    moving = false;
    input.join();
  });
  if (input.joinable()) {
    moving = false;
    input.join();
  }
}

std::uint64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// No display and no session bus: logind's idle hint for the session of
// XDG_SESSION_ID, from a stand-in on a private bus.
TEST(LiveConditions, LogindIdleHintEndsTheIdleWait) {
  private_logind::SystemBus bus;
  private_logind::Logind logind(bus, "{}");
  logind.add_idle_session("c7", true, monotonic_us() - 2000000u);
  logind.add_idle_session("c8", false, 0);
  Folder folder;
  const std::vector<std::string> unset = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                          "WAYLAND_DISPLAY"};
  Environment idle = dry_run;
  idle.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  Environment active = idle;
  idle.emplace_back("XDG_SESSION_ID", "c7");
  active.emplace_back("XDG_SESSION_ID", "c8");

  Process waiting(pmkctl_waiting({"--idle", std::to_string(hold_seconds)}), active,
                  folder.file("active.out"), unset);
  Process released(pmkctl_waiting({"--idle", std::to_string(hold_seconds)}), idle,
                   folder.file("idle.out"), unset);
  // Idle for 2 s when it starts: armed once 5 s are reached.
  ASSERT_EQ(released.wait(30s), 0) << released.output();
  EXPECT_NE(released.output().find("\"kind\":\"idle\""), std::string::npos) << released.output();
  EXPECT_NE(released.output().find("\"mechanism\":\"stub\""), std::string::npos);
  // Not idle: it goes on waiting.
  std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
  EXPECT_TRUE(waiting.running()) << waiting.output();
  EXPECT_NE(waiting.output().find("\"reading\":0.0"), std::string::npos) << waiting.output();
}

// No X display: GNOME's idle monitor on a session bus of the test's own.
TEST(LiveConditions, GnomeIdleMonitorGivesTheIdleTime) {
  Folder folder;
  const std::string address = "unix:path=" + folder.file("session_bus");
  Process bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address}, {},
              folder.file("bus.log"));
  struct stat info{};
  for (int i = 0; i < 100 && stat(folder.file("session_bus").c_str(), &info) != 0; ++i)
    std::this_thread::sleep_for(50ms);
  Process monitor({private_logind::debian_python, "-m", "dbusmock", "--template",
                   PMK_FAKES_DIR "/mutter_idle_monitor.py", "-p", "{\"idle_ms\": 7000}"},
                  {{"DBUS_SESSION_BUS_ADDRESS", address}}, folder.file("monitor.log"));
  // Up once its name is on the bus.
  bool up = false;
  for (int i = 0; i < 150 && !up && monitor.running(); ++i) {
    Process ask({"/usr/bin/dbus-send", "--session", "--print-reply",
                 "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.gnome.Mutter.IdleMonitor"},
                {{"DBUS_SESSION_BUS_ADDRESS", address}}, folder.file("ask.out"));
    ask.wait(5s);
    up = ask.output().find("boolean true") != std::string::npos;
    unlink(folder.file("ask.out").c_str());
    if (!up) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(up) << monitor.output();
  Environment environment = dry_run;
  environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", address);
  Process pmkctl(pmkctl_waiting({"--idle", std::to_string(hold_seconds)}), environment,
                 folder.file("pmkctl.out"), {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_ID"});
  ASSERT_EQ(pmkctl.wait(30s), 0) << pmkctl.output();
  // The monitor's 7 s, which neither X nor logind could have given.
  EXPECT_NE(pmkctl.output().find("{\"kind\":\"idle\",\"reading\":7.0,"), std::string::npos)
      << pmkctl.output();

  // In a Wayland session the monitor goes before the X display, which is
  // Xwayland's there and sees only the input of X programs.
  if (machine_load::find_program("Xvfb").empty()) return;
  PrivateDisplay display(folder.file("xvfb.log"));
  environment.emplace_back("DISPLAY", display.name());
  environment.emplace_back("WAYLAND_DISPLAY", "wayland-of-the-test");
  Process wayland(pmkctl_waiting({"--idle", std::to_string(hold_seconds)}), environment,
                  folder.file("wayland.out"), {"XDG_SESSION_ID"});
  ASSERT_EQ(wayland.wait(30s), 0) << wayland.output();
  EXPECT_NE(wayland.output().find("{\"kind\":\"idle\",\"reading\":7.0,"), std::string::npos)
      << wayland.output();
}

TEST(LiveConditions, NoIdleSourceIsRefusedBeforeTheWait) {
  Folder folder;
  // The suite's system bus address names a socket where nothing listens.
  Process pmkctl(pmkctl_waiting({"--idle", "30m"}), dry_run, folder.file("pmkctl.out"),
                 {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_SESSION_ID"});
  ASSERT_EQ(pmkctl.wait(20s), 1) << pmkctl.output();
  const std::string output = pmkctl.output();
  EXPECT_NE(output.find("pmkctl: --idle: this machine cannot give it: no idle time to read: no X "
                        "display (DISPLAY is not set); no session bus"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("nothing armed"), std::string::npos) << output;
  EXPECT_EQ(output.find("waiting for"), std::string::npos) << output;
  EXPECT_EQ(output.find("\"pending\""), std::string::npos) << output;
}

TEST(LiveConditions, RefusedConditionsArmNothing) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--quiet-for", "5m"},
       "pmkctl: --quiet-for needs a reading to hold: --cpu-below, --net-below or --disk-below\n"},
      {{"--idle", "1m", "--quiet-for", "5m"}, "--quiet-for needs a reading to hold"},
      {{"--cpu-below", "0"}, "--cpu-below must be a percent from 1 to 99 (10% or 10), not '0'"},
      {{"--cpu-below", "100%"}, "not '100%'"},
      {{"--net-below", "fast"}, "--net-below must be a rate above 0 in bytes a second"},
      {{"--disk-below", "5Kb/s"}, "not '5Kb/s'"},
      {{"--cpu-below", "10", "--quiet-for", "2s"},
       "--quiet-for must be a duration from 5 seconds to 24 hours"},
      {{"--idle", "23:30"}, "--idle must be a duration from 5 seconds to 24 hours"},
      {{"--idle"}, "pmkctl: --idle needs a value\n"},
      {{"--any"}, "pmkctl: --any needs conditions to choose from"},
  };
  Folder folder;
  for (const auto &c : cases) {
    std::vector<std::string> argv = {PMKCTL_PATH};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    if (c.arguments.back() != "--idle") argv.insert(argv.end(), {"lock", "1m"});
    Process pmkctl(argv, dry_run, folder.file("refused.out"));
    std::string line;
    for (const std::string &a : c.arguments) line += a + " ";
    EXPECT_EQ(pmkctl.wait(10s), 2) << line;
    const std::string output = pmkctl.output();
    EXPECT_NE(output.find(c.message), std::string::npos) << line << "\n" << output;
    EXPECT_EQ(output.find("waiting for"), std::string::npos) << line << "\n" << output;
    unlink(folder.file("refused.out").c_str());
  }
}

// status lists this user's waits with what they wait for; a dry-run abort
// ends the dry-run wait and names the real one it leaves alone.
TEST(LiveConditions, StatusListsTheWaitsAndAbortEndsThem) {
  Folder folder;
  const std::vector<std::string> never = {PMKCTL_PATH, "--cpu-below", "1", "--quiet-for", "24h",
                                          "lock", "10m"};
  Process dry(never, dry_run, folder.file("dry.out"));
  // Not a dry run, but its wait cannot end while the test runs.
  Process real(never, {}, folder.file("real.out"), {"PMK_DRY_RUN"});
  ASSERT_TRUE(dry.wait_for_output("waiting for", 10s)) << dry.output();
  ASSERT_TRUE(real.wait_for_output("waiting for", 10s)) << real.output();
  std::this_thread::sleep_for(300ms);

  Process status({PMKCTL_PATH, "status"}, dry_run, folder.file("status.out"));
  ASSERT_EQ(status.wait(10s), 0) << status.output();
  for (const Process *wait : {&dry, &real}) {
    EXPECT_NE(status.output().find("waiting for cpu below 1% for 24:00:00, then lock in 0:10:00  "
                                   "pmkctl, pid " +
                                   std::to_string(wait->pid()) + "\n"),
              std::string::npos)
        << status.output();
  }
  Process json({PMKCTL_PATH, "status", "--json"}, dry_run, folder.file("status.json"));
  ASSERT_EQ(json.wait(10s), 0) << json.output();
  EXPECT_NE(json.output().find("{\"waiting\":1,\"pid\":" + std::to_string(dry.pid()) +
                               ",\"action\":\"lock\",\"when\":\"10m\",\"any\":false,"
                               "\"conditions\":[{\"kind\":\"cpu\",\"bound\":1.0,"
                               "\"needed_s\":86400}]}"),
            std::string::npos)
      << json.output();

  Process abort({PMKCTL_PATH, "abort"}, dry_run, folder.file("abort.out"));
  ASSERT_EQ(abort.wait(15s), 0) << abort.output();
  EXPECT_NE(abort.output().find("ended the wait of pmkctl, pid " + std::to_string(dry.pid())),
            std::string::npos)
      << abort.output();
  EXPECT_NE(abort.output().find("would end the wait of pmkctl, pid " +
                                std::to_string(real.pid()) + " (dry run)"),
            std::string::npos)
      << abort.output();
  EXPECT_EQ(dry.wait(5s), 130) << dry.output();
  EXPECT_NE(dry.output().find("; nothing armed"), std::string::npos) << dry.output();
  EXPECT_TRUE(real.running()) << real.output();

  // Once ended, it is no longer listed.
  Process after({PMKCTL_PATH, "status"}, dry_run, folder.file("after.out"));
  ASSERT_EQ(after.wait(10s), 0);
  EXPECT_EQ(after.output().find("pid " + std::to_string(dry.pid())), std::string::npos)
      << after.output();
}

// ------------------------------------------------------------ under Wine
// pmkctl.exe reads the same machine through Wine's GetSystemTimes and
// GetIfTable2, which report this machine's real counters. Wine has no disk
// counters (its IOCTL_DISK_PERFORMANCE fails), so there the disk wait is
// refused, as on a Windows machine without them.

class WineConditions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wine_ = "/usr/lib/wine/wine64";
    if (access(wine_.c_str(), X_OK) != 0 || access(PMKCTL_EXE_PATH, R_OK) != 0 ||
        access(PMKCLOCK_DLL_PATH, R_OK) != 0)
      return;
    folder_ = new private_logind::TemporaryFolder();
    // pmkctl.exe beside its DLL, as it ships, and pmktimer.exe for a window.
    for (const char *file : {PMKCTL_EXE_PATH, PMKCLOCK_DLL_PATH, PMKTIMER_EXE_PATH})
      if (access(file, R_OK) == 0) machine_load::run({"/bin/cp", file, folder_->path + "/"});
    Process boot({wine_, "wineboot", "--init"}, wine_environment(), folder_->path + "/boot.log",
                 {"DISPLAY", "WAYLAND_DISPLAY"});
    booted_ = boot.wait(120s) == 0;
  }
  static void TearDownTestSuite() {
    if (folder_ == nullptr) return;
    Process stop({"/usr/lib/wine/wineserver64", "-k"}, wine_environment(), "/dev/null");
    stop.wait(20s);
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (folder_ == nullptr) GTEST_SKIP() << "no wine64, or no pmkctl.exe and pmkclock.dll";
    ASSERT_TRUE(booted_) << "wineboot failed";
  }
  static Environment wine_environment() {
    return {{"WINEPREFIX", folder_->path + "/prefix"},
            {"WINEARCH", "win64"},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"PMK_DRY_RUN", "1"}};
  }
  static std::vector<std::string> pmkctl_exe(const std::vector<std::string> &conditions) {
    std::vector<std::string> argv = pmkctl_waiting(conditions);
    argv[0] = folder_->path + "/pmkctl.exe";
    argv.insert(argv.begin(), wine_);
    return argv;
  }

  static inline std::string wine_;
  static inline private_logind::TemporaryFolder *folder_ = nullptr;
  static inline bool booted_ = false;
};

TEST_F(WineConditions, CpuLoadHoldsTheWaitAndItsEndReleasesIt) {
  if (const std::string why = cpu_load_out_of_reach(); !why.empty()) GTEST_SKIP() << why;
  const double before = machine_load::cpu_use_over(3s);
  if (before > 80) GTEST_SKIP() << "the machine is busy already (" << before << "%)";
  const double bound = std::clamp(before + 15, 35.0, 95.0);
  machine_load::CpuLoad load(folder_->path + "/stress.log");
  std::this_thread::sleep_for(2s);
  Process pmkctl(pmkctl_exe({"--cpu-below", whole(bound), "--quiet-for",
                             std::to_string(hold_seconds)}),
                 wine_environment(), folder_->path + "/cpu.out", {"DISPLAY", "WAYLAND_DISPLAY"});
  expect_held_then_released(pmkctl, [&] { load.stop(); });
  EXPECT_NE(pmkctl.output().find("\"platform\":\"windows\""), std::string::npos);
}

TEST_F(WineConditions, TrafficOverAVethPairHoldsTheWait) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  machine_load::VethTraffic traffic;
  const double before = machine_load::peak_net_rate(3s);
  const double bound = std::max(before * 2 + 200e3, 500e3);
  traffic.start(std::max(bound * 10, 20e6));
  std::this_thread::sleep_for(1s);
  Process pmkctl(pmkctl_exe({"--net-below", whole(bound), "--quiet-for",
                             std::to_string(hold_seconds)}),
                 wine_environment(), folder_->path + "/net.out", {"DISPLAY", "WAYLAND_DISPLAY"});
  expect_held_then_released(pmkctl, [&] { traffic.stop(); });
}

TEST_F(WineConditions, NoDiskCountersIsRefusedBeforeTheWait) {
  Process pmkctl(pmkctl_exe({"--disk-below", "10M"}), wine_environment(),
                 folder_->path + "/disk.out", {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_EQ(pmkctl.wait(60s), 1) << pmkctl.output();
  const std::string output = pmkctl.output();
  EXPECT_NE(output.find("pmkctl: --disk-below: this machine cannot give it: no disk counters: no "
                        "physical drive (\\\\.\\PhysicalDrive0 to 31) answers "
                        "IOCTL_DISK_PERFORMANCE; nothing armed"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("waiting for"), std::string::npos) << output;
  EXPECT_EQ(output.find("\"pending\""), std::string::npos) << output;
}

// A waiting pmkctl.exe holds its waiting event: status lists it from its
// command line, and abort sets the event, which ends the wait.
TEST_F(WineConditions, StatusListsTheWaitAndAbortEndsIt) {
  const std::string exe = folder_->path + "/pmkctl.exe";
  Process waiting({wine_, exe, "--cpu-below", "1", "--quiet-for", "24h", "lock", "10m"},
                  wine_environment(), folder_->path + "/waiting.out", {"DISPLAY"});
  ASSERT_TRUE(waiting.wait_for_output("arms nothing", 60s)) << waiting.output();
  Process status({wine_, exe, "status"}, wine_environment(), folder_->path + "/status.out",
                 {"DISPLAY"});
  ASSERT_EQ(status.wait(60s), 0) << status.output();
  EXPECT_NE(status.output().find("waiting for cpu below 1% for 24:00:00, then lock in 0:10:00  "
                                 "pmkctl, pid "),
            std::string::npos)
      << status.output();
  Process json({wine_, exe, "status", "--json"}, wine_environment(), folder_->path + "/json.out",
               {"DISPLAY"});
  ASSERT_EQ(json.wait(60s), 0) << json.output();
  EXPECT_NE(json.output().find("\"action\":\"lock\",\"when\":\"10m\",\"any\":false,"
                               "\"conditions\":[{\"kind\":\"cpu\",\"bound\":1.0,"
                               "\"needed_s\":86400}]}"),
            std::string::npos)
      << json.output();
  Process abort({wine_, exe, "abort"}, wine_environment(), folder_->path + "/abort.out",
                {"DISPLAY"});
  ASSERT_EQ(abort.wait(60s), 0) << abort.output();
  EXPECT_NE(abort.output().find("ended the wait of pmkctl, pid "), std::string::npos)
      << abort.output();
  EXPECT_EQ(waiting.wait(20s), 130) << waiting.output();
  EXPECT_NE(waiting.output().find("; nothing armed"), std::string::npos) << waiting.output();
}

// GetLastInputInfo changes under Wine only while a Wine window receives
// input: xdotool moves the pointer over pmktimer.exe's window on an Xvfb.
TEST_F(WineConditions, InputIntoAWineWindowHoldsTheIdleWait) {
  const std::string timer = folder_->path + "/pmktimer.exe";
  if (access(timer.c_str(), R_OK) != 0) GTEST_SKIP() << "no pmktimer.exe";
  if (machine_load::find_program("Xvfb").empty() || machine_load::find_program("xdotool").empty())
    GTEST_SKIP() << "no Xvfb or xdotool";
  PrivateDisplay display(folder_->path + "/xvfb.log");
  // The prefix's server was started without a display, and its desktop has
  // no driver for windows: a new one starts with the display.
  Process({"/usr/lib/wine/wineserver64", "-k"}, wine_environment(), "/dev/null").wait(20s);
  Environment environment = wine_environment();
  environment.emplace_back("DISPLAY", display.name());
  Process window({wine_, timer}, environment, folder_->path + "/pmktimer.out");
  std::string id;
  for (int i = 0; i < 150 && id.empty(); ++i) {
    Process search({machine_load::find_program("xdotool"), "search", "--onlyvisible", "--name",
                    "pmktimer"},
                   {{"DISPLAY", display.name()}}, folder_->path + "/search.out");
    search.wait(5s);
    const std::string found = search.output();
    id = found.substr(0, found.find('\n'));
    unlink((folder_->path + "/search.out").c_str());
    if (id.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(id.empty()) << "pmktimer.exe's window did not show: " << window.output();
  std::atomic<bool> moving{true};
  std::thread input([&] {
    for (int step = 0; moving; ++step) {
      Process move({machine_load::find_program("xdotool"), "mousemove", "--window", id,
                    std::to_string(20 + step % 40), std::to_string(20 + step % 30)},
                   {{"DISPLAY", display.name()}}, "/dev/null");
      move.wait(5s);
      std::this_thread::sleep_for(500ms);
    }
  });
  Process pmkctl(pmkctl_exe({"--idle", std::to_string(hold_seconds)}), environment,
                 folder_->path + "/idle.out");
  expect_held_then_released(pmkctl, [&] {
    moving = false;
    input.join();
  });
  if (input.joinable()) {
    moving = false;
    input.join();
  }
}

}  // namespace
