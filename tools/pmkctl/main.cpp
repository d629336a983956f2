// pmkctl: a terminal host for pmkclock. Arms one action and counts down to
// it, or arms it and leaves, or deals with what is pending.
#include <cstdio>
#include <vector>

#include "arguments.h"
#include "countdown.h"
#include "pending.h"
#include "pmk_rules.h"
#include "pmkclock.h"
#include "terminal.h"

int main(int argc, char **argv) {
  using namespace pmkctl;
  std::vector<char *> scratch(static_cast<std::size_t>(argc > 0 ? argc : 1));
  const parsed_command parsed = parse_command_line(argc, argv, scratch.data());
  if (parsed.what == command::exit_now) return parsed.exit_code;
  if (parsed.what == command::pending)
    return run_pending_command(parsed.pending_argc, parsed.pending_argv);

  const options &opt = parsed.opt;
  // A Ctrl+C while the action is being armed must still cancel it, not leave
  // it armed behind a dead countdown.
  if (!opt.detach) catch_interrupts();
  if (pmk_schedule(opt.action, opt.seconds) != 1) {
    std::fprintf(stderr, "pmkctl: %s\n", pmk_last_error());
    // The library refuses a request before it reaches the system, or the
    // system fails to arm it; only the first is the caller's to fix.
    const bool refused = !pmk::is_action_word(opt.action) || !pmk::delay_in_range(opt.seconds);
    return refused ? exit_usage : exit_backend_failed;
  }
  if (opt.detach) {
    const status s = read_status();
    std::printf("%s\n", s.text.c_str());
    return exit_due;
  }
  return count_down(opt);
}
