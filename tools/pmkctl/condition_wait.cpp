#include "condition_wait.h"

#include <yyjson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/condition_readers.h"
#include "countdown.h"
#include "pmk_rules.h"
#include "terminal.h"

namespace pmkctl {

namespace {

constexpr int plain_line_every_ms = 10 * 1000;

const char *option_of(condition_kind kind) {
  switch (kind) {
    case condition_kind::cpu:
      return "--cpu-below";
    case condition_kind::net:
      return "--net-below";
    case condition_kind::disk:
      return "--disk-below";
    case condition_kind::idle:
      return "--idle";
  }
  return "";
}

std::string wait_line(const condition_watch &watch, const char *who, bool process_ended) {
  std::string line;
  if (who != nullptr) {
    line = who;
    line += process_ended ? " ended  " : " running  ";
  }
  return line + describe_conditions(watch);
}

}  // namespace

std::string wait_document(const condition_watch &watch, long after_pid, bool process_ended) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (doc == nullptr) return "{}";
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_obj_add_int(doc, root, "waiting", 1);
  yyjson_mut_obj_add_bool(doc, root, "any", watch.conditions().any);
  if (after_pid != 0) {
    yyjson_mut_obj_add_int(doc, root, "after_pid", after_pid);
    yyjson_mut_obj_add_bool(doc, root, "process_ended", process_ended);
  }
  yyjson_mut_val *list = yyjson_mut_obj_add_arr(doc, root, "conditions");
  for (condition_kind kind : condition_kinds) {
    const condition_state &state = watch.state(kind);
    if (!state.wanted) continue;
    yyjson_mut_val *item = yyjson_mut_arr_add_obj(doc, list);
    yyjson_mut_obj_add_str(doc, item, "kind", condition_word(kind));
    if (state.has_reading) {
      yyjson_mut_obj_add_real(doc, item, "reading", std::round(state.reading * 10) / 10);
    } else {
      yyjson_mut_obj_add_null(doc, item, "reading");
    }
    yyjson_mut_obj_add_real(doc, item, "bound", state.bound);
    yyjson_mut_obj_add_int(doc, item, "held_s", state.held_s);
    yyjson_mut_obj_add_int(doc, item, "needed_s", state.needed_s);
    yyjson_mut_obj_add_bool(doc, item, "holds", state.holds);
  }
  yyjson_mut_obj_add_bool(doc, root, "over", watch.over());
  char *text = yyjson_mut_write(doc, 0, nullptr);
  yyjson_mut_doc_free(doc);
  if (text == nullptr) return "{}";
  std::string line(text);
  std::free(text);
  return line;
}

bool wait_for_conditions(const options &opt, int *exit_code) {
  *exit_code = exit_usage;
  if (!acceptable_before_waiting(opt)) return false;

  condition_reader reader;
  for (condition_kind kind : condition_kinds) {
    if (!opt.conditions[kind].wanted) continue;
    std::string why;
    if (!reader.can_read(kind, &why)) {
      std::fprintf(stderr, "pmkctl: %s: this machine cannot give it: %s; nothing armed\n",
                   option_of(kind), why.c_str());
      *exit_code = exit_backend_failed;
      return false;
    }
  }

  std::optional<watched_process> process;
  char who[96] = "";
  if (opt.after_pid != 0) {
    process.emplace(opt.after_pid);
    if (!process_opened(*process, exit_code)) return false;
    describe_process(*process, who, sizeof who);
  }

  std::FILE *words = words_stream(opt);
  char plan[96];
  describe_plan(opt, plan, sizeof plan);
  const std::string wanted = describe_wait(opt.conditions);
  if (process) {
    std::fprintf(words, "waiting for %s to end and for %s, then %s; q or Ctrl+C arms nothing\n",
                 who, wanted.c_str(), plan);
  } else {
    std::fprintf(words, "waiting for %s, then %s; q or Ctrl+C arms nothing\n", wanted.c_str(),
                 plan);
  }
  std::fflush(words);

  // The live line only where the words go to a terminal.
  const bool live = !opt.json && !opt.detach && output_is_terminal();
  condition_watch watch(opt.conditions);
  condition_sample sample;
  single_key_mode keys;
  const waiting_mark mark(pmk::dry_run_from_getenv());
  bool process_ended = !process;
  const char *after = process ? who : nullptr;
  std::int64_t last_plain_ms = -plain_line_every_ms;
  std::int64_t next_sample_ms = monotonic_now_ms();
  for (;;) {
    const std::int64_t now_ms = monotonic_now_ms();
    if (now_ms >= next_sample_ms) {
      reader.read(opt.conditions, &sample);
      watch.take(sample);
      next_sample_ms = sample.monotonic_ms + sample_period_ms;
      const bool over = process_ended && watch.over();
      if (opt.json) {
        std::printf("%s\n", wait_document(watch, opt.after_pid, process_ended).c_str());
        std::fflush(stdout);
      } else if (live) {
        redraw_line(wait_line(watch, after, process_ended).c_str());
        std::fflush(stdout);
      } else if (over || sample.monotonic_ms - last_plain_ms >= plain_line_every_ms) {
        std::fprintf(words, "%s\n", wait_line(watch, after, process_ended).c_str());
        std::fflush(words);
        last_plain_ms = sample.monotonic_ms;
      }
      if (over) break;
      continue;
    }
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(next_sample_ms - now_ms, 1000));
    const wake woke = wait_for_event(keys, process_ended ? nullptr : &*process, wait_ms);
    if (woke.process_ended) {
      process_ended = true;
      next_sample_ms = monotonic_now_ms();  // shown at once
    }
    if (woke.key == 'q' || woke.key == 'Q' || interrupted()) {
      std::fprintf(words, "%scancelled while waiting for %s; nothing armed\n", live ? "\n" : "",
                   wanted.c_str());
      *exit_code = exit_cancelled;
      return false;
    }
  }
  std::fprintf(words, "%sthe conditions hold: %s\n", live ? "\n" : "",
               describe_conditions(watch).c_str());
  std::fflush(words);
  return true;
}

}  // namespace pmkctl
