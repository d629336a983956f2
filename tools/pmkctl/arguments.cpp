#include "arguments.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace pmkctl {

namespace {

constexpr const char *usage_line =
    "usage: pmkctl [--detach] [--json] ACTION SECONDS | pmkctl abort | pmkctl --help";

constexpr const char *help_text = R"(usage: pmkctl [--detach] [--json] ACTION SECONDS
       pmkctl abort
       pmkctl --help | --version

Arms ACTION (shutdown, restart, sleep, hibernate or lock) to take place after
SECONDS (5 to 86400) and counts down until it is due. Ctrl+C, or q on a
terminal, cancels it.

  --detach   arm, print the status document and exit, leaving the action armed
  --json     print status documents, one a line, instead of the countdown
  --help     show this text
  --version  show the version

`pmkctl abort` runs the library's abort in a new process, so it reaches only
what a new process can: on Windows it cancels any pending shutdown.exe
countdown (shutdown and restart, whoever armed them) but not the waiting
helper of hibernate, sleep or lock; on Linux every action waits in a helper
that only the process that armed it knows, so it cancels nothing armed
elsewhere (end such a helper with `pkill -f pmkclock-helper`).

PMK_DRY_RUN=1 goes through every step without arming anything.

Exit status: 0 the action is due (or armed, with --detach), 1 the system
could not arm it, 2 bad arguments or a refused request, 130 cancelled.
)";

bool parse_seconds(const char *text, int *seconds) {
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < INT_MIN || value > INT_MAX)
    return false;
  *seconds = static_cast<int>(value);
  return true;
}

bool is_pending_command(const char *word) {
  return std::strcmp(word, "status") == 0 || std::strcmp(word, "abort") == 0;
}

}  // namespace

int usage_error(const char *why) {
  std::fprintf(stderr, "pmkctl: %s\n%s\n", why, usage_line);
  return exit_usage;
}

parsed_command parse_command_line(int argc, char **argv, char **scratch) {
  parsed_command parsed;
  const char *positional[2] = {nullptr, nullptr};
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(help_text, stdout);
      parsed.exit_code = 0;
      return parsed;
    }
    if (arg == "--version") {
      std::printf("pmkctl %s\n", PMK_VERSION);
      parsed.exit_code = 0;
      return parsed;
    }
    if (arg == "--detach") {
      parsed.opt.detach = true;
    } else if (arg == "--json") {
      parsed.opt.json = true;
    } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      char why[128];
      std::snprintf(why, sizeof why, "unknown option %s", argv[i]);
      parsed.exit_code = usage_error(why);
      return parsed;
    } else if (count == 0 && is_pending_command(argv[i])) {
      // The subcommand reads the rest itself, options included.
      scratch[0] = argv[i];
      int n = 1;
      for (int j = 1; j < argc; ++j) {
        if (j != i) scratch[n++] = argv[j];
      }
      parsed.what = command::pending;
      parsed.pending_argc = n;
      parsed.pending_argv = scratch;
      return parsed;
    } else if (count < 2) {
      positional[count++] = argv[i];
    } else {
      parsed.exit_code = usage_error("too many arguments");
      return parsed;
    }
  }

  if (count != 2) {
    parsed.exit_code = usage_error("expected ACTION SECONDS");
    return parsed;
  }
  parsed.opt.action = positional[0];
  if (!parse_seconds(positional[1], &parsed.opt.seconds)) {
    parsed.exit_code = usage_error("SECONDS must be a whole number");
    return parsed;
  }
  parsed.what = command::arm;
  return parsed;
}

void format_duration(int seconds, char *text, std::size_t size) {
  std::snprintf(text, size, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

}  // namespace pmkctl
