// pmkctl.exe every against Task Scheduler 2.0, from a Windows program beside
// it. Under Wine the scheduler takes registrations and deletions (and keeps
// a file for each under system32\tasks), but keeps no trigger or action,
// enumerates no folder (pmkctl then lists the tasks by those files' names)
// and runs nothing: these scenarios check what it can show, a task made,
// listed, found by name, refused a second time and removed.
// What fires is checked on a real Windows machine (real_machine_check.cpp).
#include <windows.h>

#include <string>

#include "check.h"
#include "run_program.h"

namespace {

std::string pmkctl_beside_this_program() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string self(path, length);
  return self.substr(0, self.find_last_of('\\') + 1) + "pmkctl.exe";
}

std::string task_file(const std::string &name) {
  char system[MAX_PATH];
  const UINT length = GetSystemDirectoryA(system, sizeof system);
  return std::string(system, length) + "\\Tasks\\pmkclock\\" + name;
}

bool file_exists(const std::string &path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool has(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

output pmkctl(const std::string &arguments) {
  return run_to_end(pmkctl_beside_this_program(), arguments, 60000);
}

void made_found_and_removed() {
  const std::string name = "wine-every-check";
  pmkctl("every --remove " + name);  // a run before that was cut short
  SetEnvironmentVariableA("PMK_DRY_RUN", "1");
  const output made = pmkctl("every weekdays 22:00 lock --notice 10m --name " + name);
  SetEnvironmentVariableA("PMK_DRY_RUN", nullptr);
  check(made.ran && made.code == 0, "every registers a task", made.err);
  check(has(made.err, "wine-every-check: lock at 22:00 weekdays, armed 10m before (dry run)"),
        "and says what it made", made.err);

  const std::string file = read_file(task_file(name));
  check(has(file, "pmkclock: days=weekdays time=22:00 action=lock notice=600 dry-run=1"),
        "the task, stored under system32\\Tasks\\pmkclock, carries the entry", file);

  const output found = pmkctl("every --name " + name);
  check(found.code == 0 && has(found.out, "wine-every-check") && has(found.out, "weekdays") &&
            has(found.out, "10m") && has(found.out, "dry run"),
        "every --name finds it by name, a dry run", found.out + found.err);

  const output listed = pmkctl("every");
  check(listed.code == 0 && has(listed.out, "wine-every-check") && has(listed.out, "22:00"),
        "every lists it", listed.out + listed.err);

  const output again = pmkctl("every sun 04:00 restart --name " + name);
  check(again.code == 2 && has(again.err, "an entry named wine-every-check exists already"),
        "a second entry of that name is refused", again.err);
  check(has(read_file(task_file(name)), "days=weekdays"), "and the first stays as it was");

  const output removed = pmkctl("every --remove " + name);
  check(removed.code == 0 && has(removed.err, "removed wine-every-check"), "--remove removes it",
        removed.err);
  check(!file_exists(task_file(name)), "and its file is gone");
  const output gone = pmkctl("every --name " + name);
  check(gone.code == 2 && has(gone.err, "no entry named wine-every-check"),
        "every --name finds it no more", gone.err);
  check(!has(pmkctl("every").out, "wine-every-check"), "nor does the listing");
  const output twice = pmkctl("every --remove " + name);
  check(twice.code == 2 && has(twice.err, "no entry named wine-every-check"),
        "a second --remove says there is none", twice.err);
}

void refusals_register_nothing() {
  struct {
    const char *arguments;
    const char *says;
  } const cases[] = {
      {"every 24:00 shutdown --name wine-refused", "the time must be HH:MM"},
      {"every someday 23:00 shutdown --name wine-refused", "DAYS must be daily"},
      {"every 23:00 shutdown --notice 1s --name wine-refused", "--notice must come to 5 seconds"},
      {"every 23:00 shutdown --name ..\\wine-refused", "--name must be a plain word"},
      {"every 23:00 shutdown --name \"wine refused\"", "--name must be a plain word"},
  };
  for (const auto &c : cases) {
    const output refused = pmkctl(c.arguments);
    check(refused.code == 2 && has(refused.err, c.says), std::string("refused: ") + c.arguments,
          refused.err);
  }
  check(!file_exists(task_file("wine-refused")) && !file_exists(task_file("wine refused")),
        "and nothing is registered");
}

const named_scenario scenarios[] = {
    {"made-found-removed", made_found_and_removed},
    {"refusals", refusals_register_nothing},
};

}  // namespace

int main(int argc, char **argv) {
  return run_scenario_program(argc, argv, "every", scenarios, [](const char *) { return true; });
}
