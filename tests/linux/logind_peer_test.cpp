// logind's scheduler between peers: the library arms on the logind
// stand-in, and systemd's own `shutdown` program and pmkctl see and cancel
// what is there. Runs in a mount namespace whose /run is a private tmpfs
// (run-in-pid-namespace.sh --private-run), where the stand-in keeps its
// schedule file where logind keeps it and where `shutdown` reaches no bus
// but the test's.
//
// `shutdown` is only ever run with --show or -c, and only once the
// namespace has been seen to be in place: any other use of it acts on the
// machine.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "linux_processes.h"
#include "linux/pmk_clock.h"
#include "pmkclock.h"
#include "private_logind.h"

namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;
using linux_processes::Output;

constexpr const char *schedule_file = "/run/systemd/shutdown/scheduled";
constexpr unsigned nobody = 65534;

std::string status_text() {
  char *text = pmk_status();
  std::string copy = text != nullptr ? text : "";
  pmk_free_string(text);
  return copy;
}

// True when this process's mount table has /run as the wrapper mounts it: a
// tmpfs named pmkclock-run, which exists in no mount table but the private
// namespace's.
bool run_is_the_wrappers() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS... - TYPE SOURCE OPTIONS
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    const std::size_t dash = line.find(" - ");
    if (mount_point != "/run" || dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source;
    tail >> type >> source;
    if (type == "tmpfs" && source == "pmkclock-run") return true;
  }
  return false;
}

// Empty when this process is where `shutdown` can do no harm: /run the
// wrapper's private tmpfs, without systemd's manager socket or the machine's
// bus socket, and the system bus the test's own.
std::string why_not_private(const std::string &bus_address) {
  if (!run_is_the_wrappers())
    return "/run is not the private tmpfs of run-in-pid-namespace.sh --private-run";
  struct statfs run {};
  if (statfs("/run", &run) != 0 || run.f_type != TMPFS_MAGIC) return "/run is not a private tmpfs";
  for (const char *socket : {"/run/systemd/private", "/run/dbus/system_bus_socket",
                             "/run/systemd/notify"})
    if (access(socket, F_OK) == 0) return std::string(socket) + " is there";
  const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address == nullptr || address != bus_address) return "the system bus is not the test's";
  return "";
}

enum class PeerRequest { show, cancel };


class LogindPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PMK_DRY_RUN");
    unsetenv("XDG_SESSION_ID");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    setenv("TZ", "UTC", 1);
    const std::string why = why_not_private(bus.address());
    ASSERT_EQ(why, "") << "run this under tests/linux/run-in-pid-namespace.sh --private-run";
    in_private_run_ = true;
    // Another user's pmkctl must reach the bus too.
    chmod(bus.folder().c_str(), 0755);
    logind.emplace(bus, "{}");
    logind->add_scheduler(schedule_file);
  }
  // The schedule file is only ever touched in the private /run.
  void TearDown() override {
    pmk_abort();
    if (logind) logind->cancel();
    if (in_private_run_) std::remove(schedule_file);
  }

  // systemd's own `shutdown`, with --show or -c and nothing else.
  Output shutdown(PeerRequest request) {
    const std::string why = why_not_private(bus.address());
    if (!why.empty()) return {-1, "", "refused to run shutdown: " + why};
    return linux_processes::run_piped(
        {"/sbin/shutdown", request == PeerRequest::show ? "--show" : "-c"}, {}, 30s);
  }

  Output pmkctl(const Words &args, std::optional<unsigned> as_user = std::nullopt) {
    Words argv;
    linux_processes::Environment environment;
    std::string program = PMKCTL_PATH;
    if (as_user) {
      const std::string id = std::to_string(*as_user);
      argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
      const std::string folder = copy_for_other_users();
      if (folder.empty()) return {-1, "", "cannot copy pmkctl where another user can run it"};
      program = folder + "/pmkctl";
      environment.push_back({"LD_LIBRARY_PATH", folder});
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return linux_processes::run_piped(argv, environment, 30s);
  }

  // The build tree may lie where no other user may enter (a checkout under
  // a private folder), so another user runs copies of pmkctl and the library
  // from the bus's folder, which everyone may read. LD_LIBRARY_PATH comes
  // before pmkctl's RUNPATH. Empty when they cannot be copied.
  std::string copy_for_other_users() {
    const std::string folder = bus.folder() + "/for-other-users";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return {};
    chmod(folder.c_str(), 0755);
    for (const auto &[from, to] : {std::pair<const char *, const char *>{PMKCTL_PATH, "pmkctl"},
                                   {PMKCLOCK_LIBRARY_PATH, "libpmkclock.so.0"}}) {
      const std::string copy = folder + "/" + to;
      std::ifstream in(from, std::ios::binary);
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
      out.close();
      if (!in || !out || chmod(copy.c_str(), 0755) != 0) return {};
    }
    return folder;
  }

  linux_processes::FakePowerCommands power;
  private_logind::SystemBus bus;
  std::optional<private_logind::Logind> logind;
  bool in_private_run_ = false;
};

struct Shown {
  const char *action;
  const char *shown_as;
};

void PrintTo(const Shown &c, std::ostream *os) { *os << c.action; }

class ShownByShutdown : public LogindPeers, public ::testing::WithParamInterface<Shown> {};

TEST_P(ShownByShutdown, ShowReportsWhatWeArmedAtItsTime) {
  const Shown &c = GetParam();
  ASSERT_EQ(pmk_schedule(c.action, 3600), 1) << pmk_last_error();
  ASSERT_NE(status_text().find(R"("mechanism":"logind")"), std::string::npos);
  // shutdown prints the time to the second, in the local zone (UTC here).
  const auto due_s = static_cast<std::time_t>(logind->scheduled().second / 1000000u);
  char when[64];
  std::strftime(when, sizeof when, "%a %Y-%m-%d %H:%M:%S UTC", std::gmtime(&due_s));

  const Output shown = shutdown(PeerRequest::show);
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.err, std::string(c.shown_as) + " scheduled for " + when +
                           ", use 'shutdown -c' to cancel.\n");
}

INSTANTIATE_TEST_SUITE_P(ShutdownAndRestart, ShownByShutdown,
                         ::testing::Values(Shown{"shutdown", "Shutdown"},
                                           Shown{"restart", "Reboot"}));

TEST_F(LogindPeers, ShutdownCancelCancelsWhatWeArmed) {
  ASSERT_EQ(pmk_schedule("restart", 3600), 1) << pmk_last_error();
  const Output cancelled = shutdown(PeerRequest::cancel);
  EXPECT_EQ(cancelled.code, 0) << cancelled.err;
  EXPECT_EQ(logind->scheduled().first, "");
  const Output shown = shutdown(PeerRequest::show);
  EXPECT_NE(shown.code, 0);
  EXPECT_EQ(shown.err, "No scheduled shutdown.\n");
  const Words calls = logind->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SetWallMessage"), calls.end());
  // Nothing of ours is left for our abort to cancel.
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(std::string(pmk_last_error()), "");
  const Words after = logind->calls();
  EXPECT_EQ(std::count(after.begin(), after.end(), "CancelScheduledShutdown"), 1);
}

TEST_F(LogindPeers, OurAbortLeavesAScheduleThatAnotherPeerArmed) {
  ASSERT_EQ(pmk_schedule("restart", 3600), 1) << pmk_last_error();
  const std::uint64_t theirs_us = pmk::realtime_us() + 7200u * 1000000u;
  logind->schedule("poweroff", theirs_us);
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(logind->scheduled(), std::make_pair(std::string("poweroff"), theirs_us));
  const Output shown = shutdown(PeerRequest::show);
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.err.rfind("Shutdown scheduled for ", 0), 0u) << shown.err;
}

TEST_F(LogindPeers, PmkctlStatusShowsLogindsScheduleAndWhoseItIs) {
  ASSERT_EQ(pmk_schedule("restart", 3600), 1) << pmk_last_error();
  const Output text = pmkctl({"status"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("restart at "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  logind, uid " + std::to_string(getuid()) + " (yours)\n"),
            std::string::npos)
      << text.out;

  const Output json = pmkctl({"status", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  yyjson_doc *doc = yyjson_read(json.out.c_str(), json.out.size(), 0);
  ASSERT_NE(doc, nullptr) << json.out;
  yyjson_val *first = yyjson_arr_get_first(yyjson_doc_get_root(doc));
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(first, "action")), "restart");
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(first, "mechanism")), "logind");
  EXPECT_EQ(yyjson_get_int(yyjson_obj_get(first, "uid")), static_cast<int>(getuid()));
  EXPECT_TRUE(yyjson_get_bool(yyjson_obj_get(first, "yours")));
  const int remaining = yyjson_get_int(yyjson_obj_get(first, "remaining_s"));
  EXPECT_GT(remaining, 3500);
  EXPECT_LE(remaining, 3600);
  yyjson_doc_free(doc);

  // Another user sees it as not theirs.
  const Output other = pmkctl({"status"}, nobody);
  EXPECT_EQ(other.code, 0) << other.err;
  EXPECT_NE(other.out.find("  logind, uid " + std::to_string(getuid()) + " (not yours)\n"),
            std::string::npos)
      << other.out;
}

// Any type logind holds is shown under its own name, and an owner that the
// file does not name is not guessed.
TEST_F(LogindPeers, PmkctlStatusShowsAnotherTypeWithoutAnOwnerItCannotTell) {
  logind->schedule("halt", pmk::realtime_us() + 3600u * 1000000u);
  std::remove(schedule_file);  // SetUp has seen that this /run is the test's own
  const Output text = pmkctl({"status"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("halt at ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("  logind, whose is not known\n"), std::string::npos) << text.out;
}

struct Abort {
  std::optional<unsigned> runs_as;  // unset: this test's user (root)
  unsigned owner;
  bool cancels;
};

void PrintTo(const Abort &c, std::ostream *os) {
  *os << (c.runs_as ? "uid " + std::to_string(*c.runs_as) : std::string("root")) << " on uid "
      << c.owner << "'s";
}

class PmkctlAbort : public LogindPeers, public ::testing::WithParamInterface<Abort> {};

TEST_P(PmkctlAbort, CancelsOnlyItsOwnersScheduleOrForRoot) {
  const Abort &c = GetParam();
  logind->set_schedule_owner(c.owner);
  logind->schedule("reboot", pmk::realtime_us() + 3600u * 1000000u);
  const Output aborted = pmkctl({"abort"}, c.runs_as);
  if (c.cancels) {
    EXPECT_EQ(aborted.code, 0) << aborted.err;
    EXPECT_EQ(aborted.out, "cancelled restart at logind\nabort sent\n");
    EXPECT_EQ(logind->scheduled().first, "");
  } else {
    EXPECT_EQ(aborted.code, 1);
    EXPECT_EQ(aborted.err, "pmkctl: logind's restart is scheduled by uid " +
                               std::to_string(c.owner) + ", not by you; left alone\n");
    EXPECT_EQ(logind->scheduled().first, "reboot");
  }
}

INSTANTIATE_TEST_SUITE_P(Users, PmkctlAbort,
                         ::testing::Values(Abort{nobody, nobody, true},
                                           Abort{nobody, 12345, false},
                                           Abort{std::nullopt, 12345, true}));

TEST_F(LogindPeers, PmkctlAbortLeavesAScheduleWhoseOwnerCannotBeTold) {
  logind->set_schedule_owner(nobody);
  logind->schedule("poweroff", pmk::realtime_us() + 3600u * 1000000u);
  // The file then speaks of another schedule than logind's (SetUp has seen
  // that this /run is the test's own).
  std::ofstream(schedule_file) << "USEC=1\nWARN_WALL=1\nMODE=poweroff\nUID=" << nobody << "\n";
  const Output aborted = pmkctl({"abort"}, nobody);
  EXPECT_EQ(aborted.code, 1);
  EXPECT_EQ(aborted.err,
            "pmkctl: logind has a shutdown scheduled, and whose it is cannot be told "
            "(/run/systemd/shutdown/scheduled does not name it); left alone\n");
  EXPECT_EQ(logind->scheduled().first, "poweroff");
}

}  // namespace
