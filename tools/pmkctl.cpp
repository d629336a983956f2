// pmkctl: a terminal host for pmkclock. Arms one action and counts down to
// it, or arms it and leaves, or sends the library's abort.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <yyjson.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "pmk_rules.h"
#include "pmkclock.h"

namespace {

constexpr int exit_due = 0;
constexpr int exit_backend_failed = 1;
constexpr int exit_usage = 2;
// 128 plus 2, the number of SIGINT: what a shell reports for a program that Ctrl+C ended. A cancel
// by q or SIGTERM returns it too.
constexpr int exit_cancelled = 130;
constexpr int plain_line_every_s = 10;
constexpr int redraw_every_ms = 200;
constexpr int bar_width = 24;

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

// The handler only sets this flag, in the type that C and C++ let a signal handler write.
// pmk_abort and the printing stay in count_down, since printf may not be called from a handler.
volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

struct options {
  bool detach = false;
  bool json = false;
  const char *action = nullptr;
  int seconds = 0;
};

// strtol allows leading blanks and a sign, so "-5" passes here and the range is left to
// pmk_schedule. An empty text leaves end at text, and "600s" leaves it at the s; both are refused.
bool parse_seconds(const char *text, int *seconds) {
  // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
  // refuse a good number.
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < INT_MIN || value > INT_MAX)
    return false;
  *seconds = static_cast<int>(value);
  return true;
}

int usage_error(const char *why) {
  std::fprintf(stderr, "pmkctl: %s\n%s\n", why, usage_line);
  return exit_usage;
}

struct status {
  bool valid = false;
  bool pending = false;
  int remaining_s = 0;
  std::string action;
  std::string mechanism;
  std::string text;
};

// Gives a status whose valid is false when there is no text or it does not parse; in the second
// case text still holds what the library wrote, because it is copied first.
status read_status() {
  status s;
  char *text = pmk_status();
  if (text == nullptr) return s;
  s.text = text;
  yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
  pmk_free_string(text);
  if (doc == nullptr) return s;
  yyjson_val *root = yyjson_doc_get_root(doc);
  s.pending = yyjson_get_int(yyjson_obj_get(root, "pending")) == 1;
  s.remaining_s = yyjson_get_int(yyjson_obj_get(root, "remaining_s"));
  const char *action = yyjson_get_str(yyjson_obj_get(root, "action"));
  const char *mechanism = yyjson_get_str(yyjson_obj_get(root, "mechanism"));
  // These strings belong to the document, so they are copied into s before yyjson_doc_free. A
  // missing field gives nullptr, which must not be assigned to a std::string.
  s.action = action != nullptr ? action : "";
  s.mechanism = mechanism != nullptr ? mechanism : "";
  s.valid = true;
  yyjson_doc_free(doc);
  return s;
}

std::string clock_text(int seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

std::string countdown_line(const status &s, int total_s) {
  // Integer division rounds down, so the bar is full only when nothing is left: armed for 600 with
  // 450 left gives 150 * 24 / 600 = 6 hashes and 18 dashes. A total of 0 would divide by zero and
  // gets a full bar.
  const int done = total_s > 0 ? (total_s - s.remaining_s) * bar_width / total_s : bar_width;
  std::string bar(static_cast<std::size_t>(done), '#');
  bar.append(static_cast<std::size_t>(bar_width - done), '-');
  return s.action + "  [" + bar + "]  " + clock_text(s.remaining_s) + " left  (" + s.mechanism +
         ")";
}

// Puts a terminal into single-key mode for `q` and gives it back as it was.
// Ctrl+C still raises SIGINT.
class single_key_mode {
 public:
  single_key_mode() {
    // With input from a pipe or file nothing is changed and active_ stays false, so the destructor
    // restores nothing and q_pressed reads no keys.
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // Both at 0 make read return at once, with or without a key; the waiting is done by poll in
    // q_pressed.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~single_key_mode() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  single_key_mode(const single_key_mode &) = delete;
  single_key_mode &operator=(const single_key_mode &) = delete;
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

// Waits up to `ms` for a key; true when it was q.
bool q_pressed(const single_key_mode &keys, int ms) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (!keys.active()) {
    // Polling no descriptor is a plain sleep that a signal still ends, so count_down keeps its
    // pace without a terminal.
    poll(nullptr, 0, ms);
    return false;
  }
  if (poll(&input, 1, ms) <= 0) return false;
  char key = 0;
  return read(STDIN_FILENO, &key, 1) == 1 && (key == 'q' || key == 'Q');
}

// Without SA_RESTART, so that a signal cuts the wait for a key short.
void catch_interrupts() {
  struct sigaction interrupt {};
  interrupt.sa_handler = on_interrupt;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);
  sigaction(SIGTERM, &interrupt, nullptr);
}

int count_down(const options &opt) {
  const bool live = isatty(STDOUT_FILENO) && !opt.json;
  // Lives as long as the loop, so each return below gives the terminal back its old settings.
  single_key_mode keys;
  int last_printed = -1;
  for (;;) {
    const status s = read_status();
    if (!s.valid) {
      std::fprintf(stderr, "\npmkctl: %s\n", pmk_last_error());
      return exit_backend_failed;
    }
    const bool due = s.remaining_s == 0;
    // Measured in seconds left, not in passes: after a line at 600 the next comes at 590 or below.
    // The first pass and the due one print whatever the gap.
    const bool print_plain =
        last_printed < 0 || due || last_printed - s.remaining_s >= plain_line_every_s;
    if (opt.json) {
      if (print_plain) std::printf("%s\n", s.text.c_str());
    } else if (live) {
      // Back to the first column and clear to the end of the line, so that a shorter text leaves
      // no tail of the longer one.
      std::printf("\r\033[K%s", countdown_line(s, opt.seconds).c_str());
    } else if (print_plain) {
      std::printf("%s\n", countdown_line(s, opt.seconds).c_str());
    }
    if (print_plain) last_printed = s.remaining_s;
    // The live line has no newline and a pipe is buffered in blocks; without this, output would
    // show late.
    std::fflush(stdout);

    if (due) {
      if (!opt.json) std::printf("%s%s is due now\n", live ? "\n" : "", s.action.c_str());
      return exit_due;
    }
    // SIGINT cuts the wait in q_pressed short, so the flag is read after it.
    if (q_pressed(keys, redraw_every_ms) || g_interrupted != 0) {
      pmk_abort();
      std::printf("%s%s cancelled\n", live ? "\n" : "", s.action.c_str());
      return exit_cancelled;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  options opt;
  const char *positional[2] = {nullptr, nullptr};
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(help_text, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("pmkctl %s\n", PMK_VERSION);
      return 0;
    }
    if (arg == "--detach") {
      opt.detach = true;
    } else if (arg == "--json") {
      opt.json = true;
    } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      // Reached only when no digit follows the dash: "-5" goes on as a positional word, and so
      // does a lone "-".
      return usage_error(("unknown option " + std::string(arg)).c_str());
    } else if (count < 2) {
      positional[count++] = argv[i];
    } else {
      return usage_error("too many arguments");
    }
  }

  // Only a lone abort is the subcommand; with a second word it is taken as an ACTION and left to
  // pmk_schedule.
  if (count == 1 && std::strcmp(positional[0], "abort") == 0) {
    pmk_abort();
    if (pmk_last_error()[0] != '\0') std::fprintf(stderr, "pmkctl: %s\n", pmk_last_error());
    std::printf("abort sent\n");
    return 0;
  }
  if (count != 2) return usage_error("expected ACTION SECONDS");
  opt.action = positional[0];
  if (!parse_seconds(positional[1], &opt.seconds))
    return usage_error("SECONDS must be a whole number");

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
    return 0;
  }
  return count_down(opt);
}
