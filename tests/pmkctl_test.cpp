// pmkctl as a person and a script meet it: on a pseudo-terminal, through a
// pipe, and by its exit status.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yyjson.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux_processes.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

std::vector<char *> argv_of(const Args &args) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(PMKCTL_PATH));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for a child with a time limit; kills it when the limit passes.
int exit_status(pid_t pid, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// pmkctl on a pseudo-terminal of its own, as in an interactive shell.
class Terminal {
 public:
  explicit Terminal(const Args &args) {
    std::vector<char *> argv = argv_of(args);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !waited_) exit_code(1s);
    close(master_);
  }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  // Everything shown so far, once `text` has appeared or the limit passed.
  std::string read_until(const std::string &text, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (screen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char chunk[512];
      const ssize_t n = read(master_, chunk, sizeof chunk);
      if (n <= 0) break;
      screen_.append(chunk, static_cast<std::size_t>(n));
    }
    return screen_;
  }
  void type(const char *keys) { ASSERT_GT(write(master_, keys, std::strlen(keys)), 0); }
  int exit_code(std::chrono::milliseconds limit) {
    waited_ = true;
    return exit_status(pid_, limit);
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool waited_ = false;
  std::string screen_;
};

struct Output {
  int code;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char chunk[512];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// pmkctl with its output into pipes, as in a script, with `extra` added to
// its environment.
Output run_piped(const Args &args, const Environment &extra = {}) {
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {-1, "", ""};
  std::vector<char *> argv = argv_of(args);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    for (const auto &[name, value] : extra) setenv(name.c_str(), value.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  std::string stdout_text = drain(out[0]);
  std::string stderr_text = drain(err[0]);
  return {exit_status(pid, 30s), stdout_text, stderr_text};
}

// Fixture for tests that must not arm a real helper. The variable is set in the test process and
// inherited by each pmkctl it starts, which then reports its mechanism as "stub".
class Pmkctl : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PMK_DRY_RUN", "1", 1); }
  void TearDown() override { unsetenv("PMK_DRY_RUN"); }
};

TEST_F(Pmkctl, TerminalShowsALiveCountdownUntilTheActionIsDue) {
  Terminal terminal({"restart", "5"});
  const std::string screen = terminal.read_until("is due now", 15s);
  EXPECT_NE(screen.find("\r\033[Krestart  [------------------------]  0:00:05 left  (stub)"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("0:00:01 left"), std::string::npos);
  EXPECT_NE(screen.find("restart is due now"), std::string::npos);
  EXPECT_EQ(terminal.exit_code(5s), 0);
}

// One way to cancel: a label for test output, and the bytes to type into the terminal.
struct CancelKey {
  const char *name;
  const char *keys;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter.
// Without it, it would dump the struct's raw bytes, which are pointers here.
void PrintTo(const CancelKey &c, std::ostream *os) { *os << c.name; }

class CancelOnTerminal : public Pmkctl, public ::testing::WithParamInterface<CancelKey> {};

TEST_P(CancelOnTerminal, AbortsAndSaysSo) {
  Terminal terminal({"lock", "600"});
  ASSERT_NE(terminal.read_until("left", 10s).find("lock  ["), std::string::npos);
  terminal.type(GetParam().keys);
  EXPECT_NE(terminal.read_until("cancelled", 10s).find("lock cancelled"), std::string::npos);
  EXPECT_EQ(terminal.exit_code(5s), 130);
}

INSTANTIATE_TEST_SUITE_P(Keys, CancelOnTerminal,
                         ::testing::Values(CancelKey{"Ctrl+C", "\x03"}, CancelKey{"q", "q"}));

// A plain TEST, outside the dry-run fixture, because a real helper has to be armed. The fake
// commands are created before pmkctl starts and outlive the terminal, so they are still in place
// if a helper fires late.
TEST(PmkctlArmed, CtrlCDisarmsTheRealHelper) {
  linux_processes::FakePowerCommands power;
  unsetenv("PMK_DRY_RUN");
  {
    Terminal terminal({"restart", "5"});
    ASSERT_NE(terminal.read_until("left", 10s).find("(helper)"), std::string::npos);
    terminal.type("\x03");
    terminal.read_until("cancelled", 10s);
    EXPECT_EQ(terminal.exit_code(5s), 130);
  }
  // Six seconds is longer than the five that were armed, so a helper that survived the Ctrl+C
  // would have run its command and left an entry in the log by now.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(power.log(), std::vector<std::string>{});
}

TEST(PmkctlArmed, DetachLeavesTheActionArmedAfterPmkctlHasExited) {
  linux_processes::FakePowerCommands power;
  unsetenv("PMK_DRY_RUN");
  // run_piped returns once pmkctl has exited, so the log entry awaited below can come only from
  // the helper it left behind.
  const Output result = run_piped({"--detach", "restart", "5"});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out,
            "{\"pending\":1,\"action\":\"restart\",\"remaining_s\":5,\"platform\":\"linux\","
            "\"mechanism\":\"helper\"}\n");
  EXPECT_EQ(power.wait_for_log(1, 15s), std::vector<std::string>{"systemctl reboot"});
}

TEST_F(Pmkctl, PipeGetsPlainLinesAndNoRedrawing) {
  const Output result = run_piped({"hibernate", "5"});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out,
            "hibernate  [------------------------]  0:00:05 left  (stub)\n"
            "hibernate  [########################]  0:00:00 left  (stub)\n"
            "hibernate is due now\n");
}

TEST_F(Pmkctl, JsonPrintsStatusDocumentsInsteadOfTheCountdown) {
  const Output result = run_piped({"--json", "sleep", "5"});
  EXPECT_EQ(result.code, 0);
  std::istringstream lines(result.out);
  std::vector<int> remaining;
  for (std::string line; std::getline(lines, line);) {
    yyjson_doc *doc = yyjson_read(line.c_str(), line.size(), 0);
    ASSERT_NE(doc, nullptr) << line;
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "action")), "sleep");
    remaining.push_back(static_cast<int>(yyjson_get_int(yyjson_obj_get(root, "remaining_s"))));
    yyjson_doc_free(doc);
  }
  EXPECT_EQ(remaining, (std::vector<int>{5, 0}));
}

// One command line and its outcome. The expected texts are matched as parts of stdout and stderr,
// so a row need quote only the piece that matters.
struct Invocation {
  Args args;
  int code;
  std::string in_stdout;
  std::string in_stderr;
};

void PrintTo(const Invocation &c, std::ostream *os) {
  for (const std::string &a : c.args) *os << a << ' ';
}

class ExitStatus : public Pmkctl, public ::testing::WithParamInterface<Invocation> {};

TEST_P(ExitStatus, TellsWhatHappened) {
  const Invocation &c = GetParam();
  // The dry run set by the fixture is inherited, so a row that pmkctl accepts arms the stub and no
  // helper.
  const Output result = run_piped(c.args);
  EXPECT_EQ(result.code, c.code);
  EXPECT_NE(result.out.find(c.in_stdout), std::string::npos) << result.out;
  EXPECT_NE(result.err.find(c.in_stderr), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatus,
    ::testing::Values(
        Invocation{{}, 2, "", "usage: pmkctl"},
        Invocation{{"nap", "60"}, 2, "", "pmkctl: invalid action: nap\n"},
        Invocation{{"Restart", "60"}, 2, "", "pmkctl: invalid action: Restart\n"},
        Invocation{{"restart", "4"}, 2, "", "pmkctl: in_seconds out of range (5..86400): 4\n"},
        Invocation{{"restart", "-1"}, 2, "", "in_seconds out of range (5..86400): -1"},
        Invocation{{"restart", "99999999999"}, 2, "", "SECONDS must be a whole number"},
        Invocation{{"restart", "ten"}, 2, "", "SECONDS must be a whole number"},
        Invocation{{"restart", "60", "now"}, 2, "", "too many arguments"},
        Invocation{{"--bogus", "restart", "60"}, 2, "", "unknown option --bogus"},
        Invocation{{"--help"}, 0, "pmkctl abort", ""},
        Invocation{{"--version"}, 0, "pmkctl 0.1.0\n", ""},
        Invocation{{"abort"}, 0, "abort sent\n", ""},
        Invocation{{"--detach", "lock", "30"}, 0, R"("mechanism":"stub"})", ""}));

TEST(PmkctlArmed, SystemThatCannotArmExitsOne) {
  // Arming has to be attempted for real, since the failure expected here comes from starting the
  // helper.
  unsetenv("PMK_DRY_RUN");
  // A sanitizer runtime wants to be loaded first; here the fake must be.
  const Output result = run_piped({"restart", "60"}, {{"LD_PRELOAD", FAILING_POSIX_SPAWN_PATH},
                                                      {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  // Status 1 means the system could not do what was asked, while 2 is kept for a command line that
  // pmkctl refuses.
  EXPECT_EQ(result.code, 1);
  // posix_spawn returns its error number directly, and 11 is EAGAIN on Linux.
  EXPECT_EQ(result.err, "pmkctl: posix_spawn helper failed (11)\n");
}

}  // namespace
