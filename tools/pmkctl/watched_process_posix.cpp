#include "watched_process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "linux/pmk_published.h"

namespace pmkctl {

namespace {

void read_program_name(int pid, char *name, std::size_t size) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
  std::FILE *file = std::fopen(path, "r");
  // The name stays empty; the process still counts as opened.
  if (file == nullptr) return;
  if (std::fgets(name, static_cast<int>(size), file) != nullptr)
    name[std::strcspn(name, "\n")] = '\0';
  std::fclose(file);
}

}  // namespace

watched_process::watched_process(int pid) : pid_(pid) {
  const int fd = pmk::pidfd_open(static_cast<pid_t>(pid));
  if (fd >= 0) {
    native_ = fd;
    result_ = opening::opened;
    read_program_name(pid, name_, sizeof name_);
    return;
  }
  // Copied before any later call can change errno.
  const int error = errno;
  // EINVAL: the id names a thread of a process, not a process.
  if (error == ESRCH || error == EINVAL) {
    result_ = opening::no_such_process;
  } else if (error == EPERM || error == EACCES) {
    result_ = opening::not_permitted;
  } else {
    result_ = opening::failed;
  }
  // The result is already failed here; only the text differs.
  if (error == ENOSYS) {
    std::snprintf(failure_, sizeof failure_, "this kernel has no pidfd_open (Linux 5.3 or later)");
  } else {
    std::snprintf(failure_, sizeof failure_, "%s", std::strerror(error));
  }
}

watched_process::~watched_process() {
  if (native_ >= 0) close(static_cast<int>(native_));
}

}  // namespace pmkctl
