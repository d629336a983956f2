// Recurring entries as systemd user timers: pmkclock-NAME.timer and
// pmkclock-NAME.service in the user's systemd configuration folder, driven
// through `systemctl --user`, which is started by argv (posix_spawnp), never
// through a shell.
#include "common/scheduler.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

extern char **environ;

namespace pmk::tools {

namespace {

struct program_run {
  bool started = false;
  int status = -1;  // the exit status, or -1 when it did not exit
  std::string out;
  std::string err;
};

// A descriptor that closes itself.
struct descriptor {
  int fd = -1;
  ~descriptor() {
    if (fd >= 0) close(fd);
  }
};

program_run run_systemctl(std::initializer_list<std::string_view> arguments) {
  program_run run;
  std::vector<std::string> words{"systemctl", "--user", "--no-pager"};
  for (const std::string_view word : arguments) words.emplace_back(word);
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return run;
  }
  descriptor out_read{out_pipe[0]}, out_write{out_pipe[1]};
  descriptor err_read{err_pipe[0]}, err_write{err_pipe[1]};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&files, err_write.fd, 2);
  pid_t pid = 0;
  // Its times in UTC, which is the one zone that its text names the same
  // everywhere (systemctl 252's show ignores --timestamp=).
  std::vector<char *> environment;
  for (char **variable = environ; *variable != nullptr; ++variable)
    if (std::strncmp(*variable, "TZ=", 3) != 0) environment.push_back(*variable);
  char utc[] = "TZ=UTC";
  environment.push_back(utc);
  environment.push_back(nullptr);
  const int error =
      posix_spawnp(&pid, "systemctl", &files, nullptr, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&files);
  if (error != 0) {
    run.err = std::string("systemctl cannot be started: ") + std::strerror(error);
    return run;
  }
  run.started = true;
  close(out_write.fd);
  out_write.fd = -1;
  close(err_write.fd);
  err_write.fd = -1;
  pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
  std::string *texts[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// The first line of what a program said, for a message of ours.
std::string first_line(const std::string &text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no reason given" : line;
}

// The user's systemd configuration folder: $XDG_CONFIG_HOME/systemd/user,
// or ~/.config/systemd/user.
std::string unit_folder() {
  const char *config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char *home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const passwd *user = getpwuid(getuid());
      home = user != nullptr ? user->pw_dir : "/";
    }
    base = std::string(home) + "/.config";
  }
  return base + "/systemd/user";
}

bool make_folders(const std::string &path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool read_text(const std::string &path, std::string *text) {
  descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return false;
  text->clear();
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(file.fd, buffer, sizeof buffer)) > 0)
    text->append(buffer, static_cast<std::size_t>(got));
  return got == 0;
}

// Writes a new file; fails when it is there already.
bool write_new_text(const std::string &path, const std::string &text) {
  descriptor file{open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (file.fd < 0) return false;
  const bool written = write(file.fd, text.data(), text.size()) ==
                       static_cast<ssize_t>(text.size());
  return close(std::exchange(file.fd, -1)) == 0 && written;
}

scheduler_result failed(std::string why) { return {false, false, std::move(why)}; }

// Whether a user manager answers; its reason when not.
scheduler_result user_manager_answers() {
  const program_run run = run_systemctl({"show", "--property=Version"});
  if (run.started && run.status == 0) return {true, false, {}};
  return failed("no systemd user manager to be had (systemctl --user: " +
                first_line(run.err) + ")");
}

void delete_units(const std::string &folder, const std::string &name) {
  for (const char *suffix : {".timer", ".service"})
    unlink((folder + "/" + systemd_unit_name(name, suffix)).c_str());
  // What `enable` made, should the manager not be there to undo it.
  unlink((folder + "/timers.target.wants/" + systemd_unit_name(name, ".timer")).c_str());
}

// "Mon 2027-01-04 23:25:00 UTC", as systemctl shows a time in UTC; 0 for
// anything else ("n/a", an empty value).
std::time_t utc_timestamp(const std::string &value) {
  std::tm t{};
  char zone[8] = "";
  if (std::sscanf(value.c_str(), "%*3s %d-%d-%d %d:%d:%d %7s", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, zone) != 7 ||
      std::strcmp(zone, "UTC") != 0)
    return 0;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return timegm(&t);
}

// The entry that pmkclock-NAME.timer holds, with the timer's next elapse;
// false for a unit of that name that pmkclock did not write.
bool read_timer(const std::string &folder, const std::string &name, scheduled_entry *found) {
  found->entry.name = name;
  std::string text;
  if (!read_text(folder + "/" + systemd_unit_name(name, ".timer"), &text) ||
      !entry_from_timer_unit(text, &found->entry))
    return false;
  const program_run run = run_systemctl(
      {"show", "--property=NextElapseUSecRealtime", "--value", systemd_unit_name(name, ".timer")});
  const std::time_t elapse = run.status == 0 ? utc_timestamp(run.out) : 0;
  found->next_due = elapse != 0 ? elapse + found->entry.notice_s : 0;
  return true;
}

}  // namespace

std::string pmkctl_path_beside_this_program(bool this_is_pmkctl) {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return this_is_pmkctl ? "pmkctl" : "";
  std::string self(path, static_cast<std::size_t>(length));
  if (this_is_pmkctl) return self;
  return self.substr(0, self.rfind('/') + 1) + "pmkctl";
}

scheduler_result add_entry(const every_entry &entry, const std::string &pmkctl_path) {
  if (!name_is_plain_word(entry.name)) return failed("the name must be a plain word");
  const std::string folder = unit_folder();
  const std::string timer = systemd_unit_name(entry.name, ".timer");
  const std::string timer_path = folder + "/" + timer;
  const std::string service_path = folder + "/" + systemd_unit_name(entry.name, ".service");
  if (access(timer_path.c_str(), F_OK) == 0 || access(service_path.c_str(), F_OK) == 0)
    return {false, true, "an entry named " + entry.name + " exists already"};
  if (scheduler_result manager = user_manager_answers(); !manager.ok) return manager;
  if (!make_folders(folder))
    return failed("cannot make " + folder + ": " + std::strerror(errno));
  if (!write_new_text(service_path, systemd_service_unit(entry, pmkctl_path))) {
    const std::string why = std::strerror(errno);
    return failed("cannot write " + service_path + ": " + why);
  }
  if (!write_new_text(timer_path, systemd_timer_unit(entry))) {
    const std::string why = std::strerror(errno);
    unlink(service_path.c_str());
    return failed("cannot write " + timer_path + ": " + why);
  }
  program_run run = run_systemctl({"daemon-reload"});
  if (run.started && run.status == 0) run = run_systemctl({"enable", "--now", timer});
  if (!run.started || run.status != 0) {
    delete_units(folder, entry.name);
    run_systemctl({"daemon-reload"});
    return failed("systemctl --user could not start " + timer + ": " + first_line(run.err));
  }
  return {true, false, {}};
}

scheduler_result list_entries(std::vector<scheduled_entry> *entries) {
  entries->clear();
  const std::string folder = unit_folder();
  DIR *directory = opendir(folder.c_str());
  if (directory == nullptr) return {true, false, {}};  // no folder: no entries
  std::vector<std::string> names;
  while (const dirent *item = readdir(directory)) {
    const std::string_view file = item->d_name;
    if (file.starts_with("pmkclock-") && file.ends_with(".timer"))
      names.emplace_back(file.substr(9, file.size() - 9 - 6));
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    scheduled_entry found;
    if (read_timer(folder, name, &found)) entries->push_back(std::move(found));
  }
  return {true, false, {}};
}

scheduler_result lookup_entry(const std::string &name, scheduled_entry *found) {
  if (!name_is_plain_word(name) || !read_timer(unit_folder(), name, found))
    return {false, true, "no entry named " + name};
  return {true, false, {}};
}

scheduler_result remove_entry(const std::string &name) {
  if (!name_is_plain_word(name)) return {false, true, "no entry named " + name};
  const std::string folder = unit_folder();
  const std::string timer = systemd_unit_name(name, ".timer");
  if (access((folder + "/" + timer).c_str(), F_OK) != 0)
    return {false, true, "no entry named " + name};
  const program_run stopped = run_systemctl({"disable", "--now", timer});
  run_systemctl({"stop", systemd_unit_name(name, ".service")});
  delete_units(folder, name);
  const program_run reloaded = run_systemctl({"daemon-reload"});
  if (!stopped.started || stopped.status != 0 || reloaded.status != 0)
    return failed("the units of " + name + " are deleted, but systemctl --user said: " +
                  first_line(stopped.status != 0 ? stopped.err : reloaded.err));
  return {true, false, {}};
}

}  // namespace pmk::tools
