#include "countdown.h"

#include <yyjson.h>

#include <cstdio>
#include <cstring>

#include "pmkclock.h"
#include "terminal.h"

namespace pmkctl {

namespace {

constexpr int plain_line_every_s = 10;
constexpr int redraw_every_ms = 200;
constexpr int bar_width = 24;

std::string countdown_line(const status &s, int total_s) {
  const int done = total_s > 0 ? (total_s - s.remaining_s) * bar_width / total_s : bar_width;
  std::string bar(static_cast<std::size_t>(done), '#');
  bar.append(static_cast<std::size_t>(bar_width - done), '-');
  char left[32];
  format_duration(s.remaining_s, left, sizeof left);
  return s.action + "  [" + bar + "]  " + left + " left  (" + s.mechanism + ")";
}

}  // namespace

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
  s.action = action != nullptr ? action : "";
  s.mechanism = mechanism != nullptr ? mechanism : "";
  s.valid = true;
  yyjson_doc_free(doc);
  return s;
}

int count_down(const options &opt) {
  const bool live = output_is_terminal() && !opt.json;
  single_key_mode keys;
  int last_printed = -1;
  for (;;) {
    const status s = read_status();
    if (!s.valid) {
      std::fprintf(stderr, "\npmkctl: %s\n", pmk_last_error());
      return exit_backend_failed;
    }
    const bool due = s.remaining_s == 0;
    const bool print_plain =
        last_printed < 0 || due || last_printed - s.remaining_s >= plain_line_every_s;
    if (opt.json) {
      if (print_plain) std::printf("%s\n", s.text.c_str());
    } else if (live) {
      redraw_line(countdown_line(s, opt.seconds).c_str());
    } else if (print_plain) {
      std::printf("%s\n", countdown_line(s, opt.seconds).c_str());
    }
    if (print_plain) last_printed = s.remaining_s;
    std::fflush(stdout);

    if (due) {
      if (!opt.json) std::printf("%s%s is due now\n", live ? "\n" : "", s.action.c_str());
      return exit_due;
    }
    // An interrupt cuts the wait for a key short, so the flag is read after it.
    const char key = wait_for_key(keys, redraw_every_ms);
    if (key == 'q' || key == 'Q' || interrupted()) {
      pmk_abort();
      std::printf("%s%s cancelled\n", live ? "\n" : "", s.action.c_str());
      return exit_cancelled;
    }
  }
}

}  // namespace pmkctl
