// pmkctl every: reads the words, then creates, lists or removes entries
// through common/scheduler.h, and says what it did.
#include "every.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "common/every.h"
#include "common/scheduler.h"
#include "pmk_rules.h"

namespace pmkctl {

namespace {

// --notice VALUE or --notice=VALUE at argv[*i]; moves *i past it.
bool option_value(int argc, char **argv, int *i, std::string_view option, const char **value) {
  const std::string_view arg = argv[*i];
  if (arg == option) {
    *value = *i + 1 < argc ? argv[++*i] : nullptr;
    return true;
  }
  if (arg.size() > option.size() && arg.starts_with(option) && arg[option.size()] == '=') {
    *value = argv[*i] + option.size() + 1;
    return true;
  }
  return false;
}

// Every entry, or the one named `name`.
int list_command(const char *name) {
  std::vector<scheduled_entry> entries;
  scheduler_result listed;
  if (name != nullptr) {
    entries.resize(1);
    listed = lookup_entry(name, &entries[0]);
  } else {
    listed = list_entries(&entries);
  }
  if (!listed.ok) {
    std::fprintf(stderr, "pmkctl: %s\n", listed.error.c_str());
    return listed.refused ? exit_usage : exit_backend_failed;
  }
  if (entries.empty()) {
    std::printf("no entries\n");
    return exit_due;
  }
  std::printf("%-24s %-14s %-5s %-9s %-7s %s\n", "NAME", "DAYS", "TIME", "ACTION", "NOTICE",
              "NEXT");
  const std::time_t now = wall_clock_now();
  for (const scheduled_entry &item : entries) {
    const every_entry &e = item.entry;
    char time[8];
    std::snprintf(time, sizeof time, "%02d:%02d", e.hour, e.minute);
    char next[64] = "?";
    if (item.next_due != 0) format_clock_time(item.next_due, now, next, sizeof next);
    std::printf("%-24s %-14s %-5s %-9s %-7s %s%s\n", e.name.c_str(), days_text(e.days).c_str(),
                time, e.action.c_str(), notice_text(e.notice_s).c_str(), next,
                e.dry_run ? "  dry run" : "");
  }
  return exit_due;
}

int remove_command(const char *name) {
  std::vector<std::string> names;
  if (std::string_view(name) == "all") {
    std::vector<scheduled_entry> entries;
    const scheduler_result listed = list_entries(&entries);
    if (!listed.ok) {
      std::fprintf(stderr, "pmkctl: %s\n", listed.error.c_str());
      return exit_backend_failed;
    }
    for (const scheduled_entry &item : entries) names.push_back(item.entry.name);
  } else {
    names.emplace_back(name);
  }
  int exit_code = exit_due;
  for (const std::string &each : names) {
    const scheduler_result removed = remove_entry(each);
    if (removed.ok) {
      std::fprintf(stderr, "pmkctl: removed %s\n", each.c_str());
    } else {
      std::fprintf(stderr, "pmkctl: %s\n", removed.error.c_str());
      exit_code = removed.refused ? exit_usage : exit_backend_failed;
    }
  }
  return exit_code;
}

}  // namespace

int every_command(int argc, char **argv, int first) {
  const char *positional[3] = {nullptr, nullptr, nullptr};
  int count = 0;
  const char *notice = nullptr;
  const char *name = nullptr;
  const char *remove = nullptr;
  bool removing = false;
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char **value = nullptr;
    const char *option = nullptr;
    if (arg == "--help" || arg == "-h") {
      print_help();
      return exit_due;
    }
    if (option_value(argc, argv, &i, "--notice", &notice)) {
      value = &notice;
      option = "--notice";
    } else if (option_value(argc, argv, &i, "--name", &name)) {
      value = &name;
      option = "--name";
    } else if (option_value(argc, argv, &i, "--remove", &remove)) {
      value = &remove;
      option = "--remove";
      removing = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      char why[160];
      std::snprintf(why, sizeof why, "every: unknown option %s", argv[i]);
      return usage_error(why);
    } else if (count < 3) {
      positional[count++] = argv[i];
    } else {
      return usage_error("every: too many arguments");
    }
    if (option != nullptr && *value == nullptr) {
      char why[160];
      std::snprintf(why, sizeof why, "every: %s needs a value", option);
      return usage_error(why);
    }
  }
  if (removing) {
    if (count != 0 || notice != nullptr || name != nullptr)
      return usage_error("every --remove takes only a name, or all");
    return remove_command(remove);
  }
  if (count == 0 && notice == nullptr) return list_command(name);
  if (count < 2) return usage_error("every: expected [DAYS] HH:MM ACTION");
  // DAYS may be left out: then the first word is the time.
  const char *days = count == 3 ? positional[0] : nullptr;
  const char *time = positional[count - 2];
  const char *action = positional[count - 1];
  every_entry entry;
  char why[320];
  if (!read_every_words(days, time, action, notice, name, &entry, why, sizeof why))
    return usage_error(why);
  entry.dry_run = pmk::dry_run_from_getenv();
  const std::string pmkctl = pmkctl_path_beside_this_program(true);
  const scheduler_result added = add_entry(entry, pmkctl);
  if (!added.ok) {
    std::fprintf(stderr, "pmkctl: %s\n", added.error.c_str());
    return added.refused ? exit_usage : exit_backend_failed;
  }
  std::fprintf(stderr, "pmkctl: %s: %s at %02d:%02d %s, armed %s before%s\n", entry.name.c_str(),
               entry.action.c_str(), entry.hour, entry.minute, days_text(entry.days).c_str(),
               notice_text(entry.notice_s).c_str(), entry.dry_run ? " (dry run)" : "");
  return exit_due;
}

}  // namespace pmkctl
