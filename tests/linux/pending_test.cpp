// `pmkctl status` and `pmkctl abort` across processes: one pmkctl arms and
// leaves, others list and end what it left. Runs in a PID namespace of its
// own (run-in-pid-namespace.sh), so that it sees, and can end, no helper
// but its own, whatever else runs on the machine as the same user.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yyjson.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "linux_processes.h"
#include "linux/pmk_helper.h"
#include "pmkclock.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

using linux_processes::Environment;
using linux_processes::Output;

std::vector<char *> pmkctl_argv(const Args &args) {
  std::vector<char *> argv{const_cast<char *>(PMKCTL_PATH)};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// In a child about to become pmkctl: this process's environment, TZ and
// `extra`.
void set_environment(const Environment &extra) {
  setenv("TZ", "UTC", 1);
  for (const auto &[name, value] : extra) setenv(name.c_str(), value.c_str(), 1);
}

// pmkctl with its output into pipes, run to its end, in UTC.
Output pmkctl(const Args &args, const Environment &extra = {}) {
  Args argv{PMKCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  Environment environment{{"TZ", "UTC"}};
  environment.insert(environment.end(), extra.begin(), extra.end());
  return linux_processes::run_piped(argv, environment);
}

// A pmkctl that keeps running (a countdown), its output into a pipe.
class Running {
 public:
  Running(const Args &args, const Environment &extra) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<char *> argv = pmkctl_argv(args);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      set_environment(extra);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Running() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Running(const Running &) = delete;
  Running &operator=(const Running &) = delete;

  // The first line it prints, once it has printed it.
  std::string first_line() {
    std::string line;
    char c = 0;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  int interrupt_and_wait() {
    kill(pid_, SIGINT);
    int status = 0;
    ended_ = waitpid(pid_, &status, 0) == pid_;
    return ended_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
};

// Starts /bin/sh with exactly these arguments as a child of this process,
// leading a session of its own or only a process group in this process's
// session, and optionally as another user.
pid_t start_shell(const Args &args, bool own_session, uid_t user = 0) {
  std::vector<char *> argv{const_cast<char *>("/bin/sh")};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (own_session ? setsid() < 0 : setpgid(0, 0) != 0) _exit(125);
    if (user != 0 && (setgid(user) != 0 || setuid(user) != 0)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Now on CLOCK_MONOTONIC, in milliseconds, as a helper's deadline counts.
std::uint64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// The rest of a helper's arguments after /bin/sh, due `delay` from now
// unless `due_in_s` says otherwise.
Args helper_args(const std::string &delay, const std::string &program,
                 const std::string &argument, int due_in_s = -1) {
  const std::uint64_t due = monotonic_ms() + std::uint64_t{1000} *
                                                 static_cast<std::uint64_t>(
                                                     due_in_s >= 0 ? due_in_s : std::stoi(delay));
  return {"-p", "-c", pmk::helper_script, pmk::helper_name, delay, std::to_string(due), program,
          argument};
}

bool running(pid_t pid) {
  for (const linux_processes::ProcessInfo &p : linux_processes::all_processes())
    if (p.pid == pid) return p.state != 'Z';
  return false;
}

using linux_processes::running_in_group;

void end_group(pid_t group) {
  kill(-group, SIGKILL);
  waitpid(group, nullptr, 0);
}

struct Member {
  std::string key;
  std::string value;  // as JSON text
};

// Each element of a JSON array of flat objects, its members in order.
std::vector<std::vector<Member>> parse_documents(const std::string &text) {
  std::vector<std::vector<Member>> documents;
  yyjson_doc *doc = yyjson_read(text.c_str(), text.size(), 0);
  yyjson_val *list = yyjson_doc_get_root(doc);
  if (!yyjson_is_arr(list)) {
    yyjson_doc_free(doc);
    return documents;
  }
  std::size_t i, n;
  yyjson_val *item;
  yyjson_arr_foreach(list, i, n, item) {
    std::vector<Member> members;
    std::size_t j, m;
    yyjson_val *key, *value;
    yyjson_obj_foreach(item, j, m, key, value) {
      char *written = yyjson_val_write(value, 0, nullptr);
      members.push_back({yyjson_get_str(key), written != nullptr ? written : ""});
      std::free(written);
    }
    documents.push_back(members);
  }
  yyjson_doc_free(doc);
  return documents;
}

class Pending : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("PMK_DRY_RUN"); }
  // Whatever a test left armed goes before the fake commands do, so that no
  // helper can ever reach a real systemctl.
  void TearDown() override {
    pmkctl({"abort"});
    for (pid_t pid : own_) end_group(pid);
    EXPECT_EQ(power.log(), Lines{});
  }
  pid_t keep(pid_t pid) {
    own_.push_back(pid);
    return pid;
  }
  linux_processes::FakePowerCommands power;

 private:
  std::vector<pid_t> own_;
};

// The time left as pmkctl shows it, in seconds.
int seconds_of(const std::string &h_mm_ss) {
  return std::stoi(h_mm_ss.substr(0, 1)) * 3600 + std::stoi(h_mm_ss.substr(2, 2)) * 60 +
         std::stoi(h_mm_ss.substr(5, 2));
}

TEST_F(Pending, StatusListsAHelperArmedByAnotherProcess) {
  ASSERT_EQ(pmkctl({"--detach", "lock", "600"}).code, 0);

  // The local clock (UTC here) reads 12:00:00 on 1 January 2026.
  const Output text = pmkctl({"status"}, {{"PMKCTL_TEST_NOW", "1767268800"}});
  EXPECT_EQ(text.code, 0);
  std::smatch line;
  ASSERT_TRUE(std::regex_match(
      text.out, line,
      std::regex(R"(lock at (12:\d\d(:\d\d)?) \(in (0:\d\d:\d\d)\)  helper, pid (\d+)\n)")))
      << text.out;
  const int left = seconds_of(line[3]);
  EXPECT_GE(left, 590);
  EXPECT_LE(left, 600);
  const int due = 12 * 3600 + left;
  char expected[16];
  std::snprintf(expected, sizeof expected, due % 60 != 0 ? "%02d:%02d:%02d" : "%02d:%02d",
                due / 3600, due / 60 % 60, due % 60);
  EXPECT_EQ(line[1], expected);
  const pid_t pid = std::stoi(line[4]);
  EXPECT_EQ(getsid(pid), pid);

  // At 23:55 the same helper is due tomorrow.
  const Output late = pmkctl({"status"}, {{"PMKCTL_TEST_NOW", "1767311700"}});
  EXPECT_TRUE(std::regex_match(late.out, std::regex(R"(lock at 00:0\d(:\d\d)? tomorrow .*\n)")))
      << late.out;

  const Output json = pmkctl({"status", "--json"});
  EXPECT_EQ(json.code, 0);
  const auto documents = parse_documents(json.out);
  ASSERT_EQ(documents.size(), 1u) << json.out;
  const std::vector<Member> &d = documents.front();
  ASSERT_EQ(d.size(), 6u) << json.out;
  const char *keys[] = {"pending", "action", "remaining_s", "platform", "mechanism", "pid"};
  for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i].key, keys[i]);
  EXPECT_EQ(d[0].value, "1");
  EXPECT_EQ(d[1].value, "\"lock\"");
  EXPECT_GE(std::stoi(d[2].value), 590);
  EXPECT_LE(std::stoi(d[2].value), 600);
  EXPECT_EQ(d[3].value, "\"linux\"");
  EXPECT_EQ(d[4].value, "\"helper\"");
  EXPECT_EQ(d[5].value, std::to_string(pid));
  EXPECT_EQ(json.out.back(), '\n');
}

TEST_F(Pending, NothingPendingIsSaidPlainlyAndAsAnEmptyArray) {
  EXPECT_EQ(pmkctl({"status"}).out, "nothing pending\n");
  EXPECT_EQ(pmkctl({"status", "--json"}).out, "[]\n");
  // --json is status's option wherever it stands.
  EXPECT_EQ(pmkctl({"--json", "status"}).out, "[]\n");
  EXPECT_EQ(pmkctl({"--json", "status", "--json"}).out, "[]\n");
  // A dry run arms no helper, so there is nothing to see either.
  setenv("PMK_DRY_RUN", "1", 1);
  EXPECT_EQ(pmkctl({"--detach", "restart", "600"}).code, 0);
  EXPECT_EQ(pmkctl({"status", "--json"}).out, "[]\n");
}

TEST_F(Pending, StatusListsEveryHelperSoonestFirst) {
  ASSERT_EQ(pmkctl({"--detach", "hibernate", "900"}).code, 0);
  ASSERT_EQ(pmkctl({"--detach", "restart", "300"}).code, 0);
  const auto documents = parse_documents(pmkctl({"status", "--json"}).out);
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0][1].value, "\"restart\"");
  EXPECT_EQ(documents[1][1].value, "\"hibernate\"");
}

TEST_F(Pending, AbortEndsEveryHelperAndLeavesLookalikesAlone) {
  ASSERT_EQ(pmkctl({"--detach", "lock", "600"}).code, 0);
  ASSERT_EQ(pmkctl({"--detach", "restart", "600"}).code, 0);
  const auto armed = parse_documents(pmkctl({"status", "--json"}).out);
  ASSERT_EQ(armed.size(), 2u);
  const pid_t first = std::stoi(armed[0][5].value);
  const pid_t second = std::stoi(armed[1][5].value);

  // Exactly a helper's arguments, but not leading a session of its own.
  const pid_t in_our_session = keep(start_shell(helper_args("600", "systemctl", "reboot"), false));
  // Leading its own session, with arguments close to a helper's.
  Args close_args = helper_args("600", "systemctl", "reboot");
  close_args.push_back("now");
  const pid_t close_match = keep(start_shell(close_args, true));
  const pid_t other_name =
      keep(start_shell({"-p", "-c", "sleep 600", "pmkclock-helper", "600", "3600000", "systemctl",
                        "reboot"},
                       true));
  std::this_thread::sleep_for(100ms);  // let them reach exec
  EXPECT_EQ(parse_documents(pmkctl({"status", "--json"}).out).size(), 2u);

  const Output result = pmkctl({"abort"});
  EXPECT_EQ(result.code, 0);
  EXPECT_NE(result.out.find("ended lock, pid " + std::to_string(first) + "\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("ended restart, pid " + std::to_string(second) + "\n"),
            std::string::npos);
  EXPECT_NE(result.out.find("abort sent\n"), std::string::npos);

  // The helpers and their sleeps are gone; the lookalikes still run.
  EXPECT_EQ(running_in_group(first), std::vector<pid_t>{});
  EXPECT_EQ(running_in_group(second), std::vector<pid_t>{});
  for (pid_t lookalike : {in_our_session, close_match, other_name})
    EXPECT_TRUE(running(lookalike)) << lookalike;
  EXPECT_EQ(pmkctl({"status", "--json"}).out, "[]\n");
}

TEST_F(Pending, DryRunAbortNamesWhatItWouldEndAndEndsNothing) {
  ASSERT_EQ(pmkctl({"--detach", "hibernate", "600"}).code, 0);
  const auto armed = parse_documents(pmkctl({"status", "--json"}).out);
  ASSERT_EQ(armed.size(), 1u);
  const pid_t helper = std::stoi(armed[0][5].value);

  EXPECT_EQ(pmkctl({"abort"}, {{"PMK_DRY_RUN", "1"}}).out,
            "would end hibernate, pid " + std::to_string(helper) + " (dry run)\nabort sent\n");
  EXPECT_TRUE(running(helper));
  EXPECT_EQ(pmkctl({"abort"}, {{"PMK_DRY_RUN", "no"}}).out,
            "ended hibernate, pid " + std::to_string(helper) + "\nabort sent\n");
  EXPECT_EQ(running_in_group(helper), std::vector<pid_t>{});
}

TEST_F(Pending, AbortReachesAHelperWhoseHostStillRuns) {
  // This process arms through the library and keeps running: the helper is
  // its child, which pmkctl ends without reaping.
  ASSERT_EQ(pmk_schedule("sleep", 600), 1) << pmk_last_error();
  const std::vector<pid_t> children = linux_processes::children_of(getpid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t helper = children.front();

  EXPECT_NE(pmkctl({"abort"}).out.find("ended sleep, pid " + std::to_string(helper)),
            std::string::npos);
  EXPECT_EQ(running_in_group(helper), std::vector<pid_t>{});
  // The host's own abort then finds its helper ended and reaps it.
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_FALSE(linux_processes::exists(helper));
}

// The time left is the helper's deadline on the monotonic clock, less now:
// awake time only, as its sleep counts. Its start time counts suspended
// time too, so after a suspend the two part; here its deadline word makes
// them part, 300 s due though it has just started with 600.
TEST_F(Pending, StatusCountsTheTimeLeftToTheHelpersMonotonicDeadline) {
  const pid_t helper =
      keep(start_shell(helper_args("600", "systemctl", "reboot", 300), true));
  std::this_thread::sleep_for(100ms);  // let it reach exec
  const auto documents = parse_documents(pmkctl({"status", "--json"}).out);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0][5].value, std::to_string(helper));
  EXPECT_GE(std::stoi(documents[0][2].value), 295);
  EXPECT_LE(std::stoi(documents[0][2].value), 300);
}

TEST_F(Pending, StatusAgreesWithTheLibraryThatArmed) {
  ASSERT_EQ(pmk_schedule("hibernate", 900), 1) << pmk_last_error();
  const auto documents = parse_documents(pmkctl({"status", "--json"}).out);
  char *own = pmk_status();
  const std::string library = own != nullptr ? own : "";
  pmk_free_string(own);
  std::smatch left;
  ASSERT_TRUE(std::regex_search(library, left, std::regex(R"("remaining_s":(\d+))"))) << library;
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_LE(std::abs(std::stoi(documents[0][2].value) - std::stoi(left[1])), 1);
  pmk_abort();
}

TEST_F(Pending, AnotherUsersHelperIsNeitherListedNorEnded) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  constexpr uid_t nobody = 65534;
  const pid_t theirs =
      keep(start_shell(helper_args("600", "loginctl", "lock-session"), true, nobody));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(running(theirs));

  EXPECT_EQ(pmkctl({"status", "--json"}).out, "[]\n");
  EXPECT_EQ(pmkctl({"abort"}).out, "abort sent\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(running(theirs));
}

// pmkctl as on a kernel without pidfds, and the file in which each refused
// pidfd call is noted.
class WithoutPidfds : public Pending {
 protected:
  void SetUp() override {
    Pending::SetUp();
    char path[] = "/tmp/pmkclock-no-pidfd-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    log_ = path;
    // A sanitizer runtime wants to be loaded first; here the shim must be.
    environment_ = {{"LD_PRELOAD", NO_PIDFD_PATH},
                    {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                    {"PMK_TEST_NO_PIDFD_LOG", log_}};
  }
  void TearDown() override {
    Pending::TearDown();
    std::remove(log_.c_str());
  }
  Lines refused_calls() const {
    std::ifstream file(log_);
    Lines lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  std::string log_;
  Environment environment_;
};

TEST_F(WithoutPidfds, AbortStillEndsEveryHelper) {
  ASSERT_EQ(pmkctl({"--detach", "lock", "600"}).code, 0);
  const auto armed = parse_documents(pmkctl({"status", "--json"}).out);
  ASSERT_EQ(armed.size(), 1u);
  const pid_t helper = std::stoi(armed[0][5].value);

  const Output result = pmkctl({"abort"}, environment_);
  EXPECT_NE(result.out.find("ended lock, pid " + std::to_string(helper)), std::string::npos)
      << result.out << result.err;
  EXPECT_EQ(running_in_group(helper), std::vector<pid_t>{});
  EXPECT_EQ(refused_calls(), (Lines{"pidfd_open", "pidfd_send_signal"}));
}

TEST_F(WithoutPidfds, AbortThatCannotSignalAHelperNamesItAndFails) {
  ASSERT_EQ(pmkctl({"--detach", "lock", "600"}).code, 0);
  const auto armed = parse_documents(pmkctl({"status", "--json"}).out);
  ASSERT_EQ(armed.size(), 1u);
  const pid_t helper = std::stoi(armed[0][5].value);

  environment_.push_back({"PMK_TEST_NO_PIDFD_ERRNO", std::to_string(EPERM)});
  const Output result = pmkctl({"abort"}, environment_);
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.err, "pmkctl: could not end lock, pid " + std::to_string(helper) +
                            ": cannot signal it (" + std::strerror(EPERM) + ")\n");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(running(helper));
}

TEST_F(WithoutPidfds, TheLibraryStillEndsTheHelperItArmed) {
  Running countdown({"--json", "restart", "600"}, environment_);
  ASSERT_NE(countdown.first_line().find(R"("mechanism":"helper")"), std::string::npos);
  const auto armed = parse_documents(pmkctl({"status", "--json"}).out);
  ASSERT_EQ(armed.size(), 1u);
  const pid_t helper = std::stoi(armed[0][5].value);

  EXPECT_EQ(countdown.interrupt_and_wait(), 130);
  EXPECT_EQ(running_in_group(helper), std::vector<pid_t>{});
  EXPECT_EQ(refused_calls(), Lines{"pidfd_open"});
  EXPECT_EQ(pmkctl({"status", "--json"}).out, "[]\n");
}

// pmkctl in a PID namespace of its own whose /proc is still this one's
// (unshare --pid without --mount-proc): the ids it would read there are not
// the ids that it can reach, so it refuses and touches nothing.
class ForeignProc : public Pending, public ::testing::WithParamInterface<const char *> {};

TEST_P(ForeignProc, IsRefusedAndNothingIsTouched) {
  ASSERT_EQ(pmkctl({"--detach", "lock", "600"}).code, 0);
  const auto armed = parse_documents(pmkctl({"status", "--json"}).out);
  ASSERT_EQ(armed.size(), 1u);
  const pid_t helper = std::stoi(armed[0][5].value);

  const Output result =
      linux_processes::run_piped({"/usr/bin/unshare", "--pid", "--fork", PMKCTL_PATH, GetParam()},
                                 {{"TZ", "UTC"}});
  EXPECT_EQ(result.code, 1);
  EXPECT_NE(result.err.find("pmkctl: /proc is not this PID namespace's own"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(running(helper));
}

INSTANTIATE_TEST_SUITE_P(Commands, ForeignProc, ::testing::Values("status", "abort"));

struct Refusal {
  Args args;
  std::string in_stderr;
};

void PrintTo(const Refusal &c, std::ostream *os) {
  for (const std::string &a : c.args) *os << a << ' ';
}

class PendingArguments : public ::testing::TestWithParam<Refusal> {};

TEST_P(PendingArguments, AreRefusedWithExitTwo) {
  const Output result = pmkctl(GetParam().args);
  EXPECT_EQ(result.code, 2);
  EXPECT_NE(result.err.find(GetParam().in_stderr), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, PendingArguments,
    ::testing::Values(
        Refusal{{"status", "--detach"}, "status takes no argument but --json, not --detach\n"},
        Refusal{{"status", "now"}, "status takes no argument but --json, not now\n"},
        Refusal{{"status", "abort"}, "status takes no argument but --json, not abort\n"},
        Refusal{{"status", "--after", "1"}, "status takes no argument but --json, not --after\n"},
        Refusal{{"--after", "1", "status"}, "status takes no argument but --json, not --after\n"},
        Refusal{{"--detach", "--json", "status"},
                "status takes no argument but --json, not --detach\n"},
        Refusal{{"abort", "--json"}, "abort takes no argument, not --json\n"},
        Refusal{{"--json", "abort"}, "abort takes no argument, not --json\n"},
        Refusal{{"--detach", "abort"}, "abort takes no argument, not --detach\n"},
        Refusal{{"abort", "now"}, "abort takes no argument, not now\n"},
        Refusal{{"abort", "abort"}, "abort takes no argument, not abort\n"}));

}  // namespace
