// The Linux backend where process ids are reused on purpose. Runs in a PID
// namespace of its own (run-in-pid-namespace.sh), whose ns_last_pid decides
// the id of the next process, so that a new process can be given the id of
// a helper that is gone.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "linux_processes.h"
#include "pmkclock.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The next process created in this namespace gets `pid`, if it is free.
bool next_pid_is(pid_t pid) {
  const int file = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (file < 0) return false;
  const std::string text = std::to_string(pid - 1);
  const bool written = write(file, text.c_str(), text.size()) == static_cast<ssize_t>(text.size());
  close(file);
  return written;
}

bool running(pid_t pid) {
  for (const linux_processes::ProcessInfo &p : linux_processes::all_processes())
    if (p.pid == pid) return p.state != 'Z';
  return false;
}

TEST(ReusedPid, OfAHelperThatTheHostReapedIsNeverSignalled) {
  if (access("/proc/sys/kernel/ns_last_pid", W_OK) != 0)
    GTEST_SKIP() << "cannot set this namespace's next process id (needs root)";
  linux_processes::FakePowerCommands power;
  unsetenv("PMK_DRY_RUN");

  // A host that ignores SIGCHLD: the kernel reaps the helper when it ends.
  signal(SIGCHLD, SIG_IGN);
  ASSERT_EQ(pmk_schedule("lock", 5), 1) << pmk_last_error();
  const std::vector<pid_t> children = linux_processes::children_of(getpid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t helper = children.front();
  ASSERT_EQ(power.wait_for_log(1, 15s), Lines{"loginctl lock-session"});
  for (int i = 0; i < 500 && linux_processes::exists(helper); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(linux_processes::exists(helper));
  signal(SIGCHLD, SIG_DFL);

  // A new child of the host, leading a group of its own, under the old id.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_TRUE(next_pid_is(helper));
  const pid_t newcomer = fork();
  if (newcomer == 0) {
    close(ready[0]);
    setpgid(0, 0);
    const char done = 1;
    if (write(ready[1], &done, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);
  ASSERT_EQ(newcomer, helper) << "the namespace gave another id";

  EXPECT_EQ(pmk_abort(), 1);
  std::this_thread::sleep_for(100ms);  // a kill would have landed by now
  EXPECT_TRUE(running(newcomer));
  int status = 0;
  EXPECT_EQ(waitpid(newcomer, &status, WNOHANG), 0) << "it was ended and reaped";
  kill(newcomer, SIGKILL);
  waitpid(newcomer, nullptr, 0);
}

}  // namespace
