// `pmkctl status` and `pmkctl abort`: the shared search finds and ends,
// and this file says what it found and did.
#include "pending.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "arguments.h"
#include "common/conditions.h"
#include "common/pending.h"
#include "common/status.h"
#include "countdown.h"
#include "pmk_rules.h"

namespace pmkctl {

namespace {

#if defined(_WIN32)
constexpr const char *nothing_pending = "no hibernate, sleep or lock pending";
// Said after the list: a countdown that status cannot show may be pending.
constexpr const char *countdown_note =
    "a shutdown or restart countdown of shutdown.exe cannot be read back "
    "(pmkctl abort cancels it, whoever armed it)";
#else
constexpr const char *nothing_pending = "nothing pending";
// Null means there is no note to add: status_command tests for it before printing.
constexpr const char *countdown_note = nullptr;
#endif

// The platform name as this process's library writes it into its own
// status document, so that both documents name it alike.
const char *platform_name(yyjson_doc **keep) {
  *keep = nullptr;
  const status own = read_status();
  // Without a valid status there is no name to give. `*keep` is already null here, so the caller
  // can still free it, and print_pending_json leaves "platform" out of its documents.
  if (!own.valid) return nullptr;
  *keep = yyjson_read(own.text.c_str(), own.text.size(), 0);
  // The string belongs to the document in `*keep`, so the caller frees that only after its last
  // use of the name. The yyjson getters pass null along, so a failed parse or an absent key also
  // ends as null.
  return yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(*keep), "platform"));
}

// One line per entry, or `nothing_pending` when there are none.
int print_pending_text(const std::vector<pending_entry> &entries) {
  if (entries.empty()) std::printf("%s\n", nothing_pending);
  for (const pending_entry &e : entries) {
    char due[64];
    char left[32];
    // One reading of the clock serves both as the base of the due time and as the moment it is
    // described from. With 90 s remaining at 12:00:00, the due time is 12:01:30.
    const std::time_t now = wall_clock_now();
    format_clock_time(now + e.remaining_s, now, due, sizeof due);
    format_duration(e.remaining_s, left, sizeof left);
    // A null mechanism marks an entry held by a helper process, which is told apart by its pid.
    // Other entries are told apart by their owner's uid, where a negative value means the owner is
    // not known.
    if (e.mechanism == nullptr) {
      std::printf("%s at %s (in %s)  %s, pid %ld\n", e.action.c_str(), due, left,
                  pmk::helper_mechanism, e.pid);
    } else if (e.uid < 0) {
      std::printf("%s at %s (in %s)  %s, whose is not known\n", e.action.c_str(), due, left,
                  e.mechanism);
    } else {
      std::printf("%s at %s (in %s)  %s, uid %ld%s\n", e.action.c_str(), due, left, e.mechanism,
                  e.uid, e.yours ? " (yours)" : " (not yours)");
    }
  }
  // An empty list is an answer too, so it gives the same exit status as a full one.
  return exit_due;
}

// A waiting pmkctl with what it waits for, read back from its arguments.
struct wait_seen {
  long pid = 0;
  parsed_command parsed;
};

// This user's waiting pmkctl processes whose arguments ask to wait and arm.
std::vector<wait_seen> waits_of(const waiting_search &search) {
  std::vector<wait_seen> waits;
  for (const waiting_host &host : search.hosts) {
    std::vector<const char *> argv;
    for (const std::string &argument : host.arguments) argv.push_back(argument.c_str());
    wait_seen seen;
    seen.pid = host.pid;
    seen.parsed = parse_arguments(static_cast<int>(argv.size()), argv.data());
    if (seen.parsed.what != command::arm || !seen.parsed.opt.waits()) continue;
    // Its words point into `search`, which outlives the list.
    waits.push_back(std::move(seen));
  }
  return waits;
}

// "cpu below 10% for 1:00, then shutdown in 5m": what a wait waits for.
std::string describe_waiting(const options &opt) {
  std::string text;
  if (opt.after_pid != 0) text = "process " + std::to_string(opt.after_pid) + " to end";
  if (!opt.conditions.none_wanted()) {
    if (!text.empty()) text += " and ";
    text += describe_wait(opt.conditions);
  }
  return text;
}

void print_waits_text(const std::vector<wait_seen> &waits) {
  for (const wait_seen &wait : waits) {
    char plan[96];
    describe_plan(wait.parsed.opt, plan, sizeof plan);
    std::printf("waiting for %s, then %s  pmkctl, pid %ld\n",
                describe_waiting(wait.parsed.opt).c_str(), plan, wait.pid);
  }
}

// A wait as a document of its own kind: {"waiting":1,"pid":...,"action":...}.
void add_wait_document(yyjson_mut_doc *doc, yyjson_mut_val *list, const wait_seen &wait) {
  const options &opt = wait.parsed.opt;
  yyjson_mut_val *item = yyjson_mut_arr_add_obj(doc, list);
  yyjson_mut_obj_add_int(doc, item, "waiting", 1);
  yyjson_mut_obj_add_int(doc, item, "pid", wait.pid);
  yyjson_mut_obj_add_strcpy(doc, item, "action", opt.action);
  yyjson_mut_obj_add_strcpy(doc, item, "when", opt.when_text);
  if (opt.after_pid != 0) yyjson_mut_obj_add_int(doc, item, "after_pid", opt.after_pid);
  yyjson_mut_obj_add_bool(doc, item, "any", opt.conditions.any);
  yyjson_mut_val *conditions = yyjson_mut_obj_add_arr(doc, item, "conditions");
  for (condition_kind kind : condition_kinds) {
    const condition_bound &bound = opt.conditions[kind];
    if (!bound.wanted) continue;
    yyjson_mut_val *condition = yyjson_mut_arr_add_obj(doc, conditions);
    yyjson_mut_obj_add_str(doc, condition, "kind", condition_word(kind));
    if (kind != condition_kind::idle) yyjson_mut_obj_add_real(doc, condition, "bound", bound.below);
    yyjson_mut_obj_add_int(doc, condition, "needed_s", bound.needed_s);
  }
}

// A JSON array of status documents, each as pmk_status writes one with the
// entry's "pid" added (or logind's owner), then the waits' documents.
int print_pending_json(const std::vector<pending_entry> &entries,
                       const std::vector<wait_seen> &waits) {
  yyjson_doc *own = nullptr;
  const char *platform = platform_name(&own);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *list = doc != nullptr ? yyjson_mut_arr(doc) : nullptr;
  if (list != nullptr) yyjson_mut_doc_set_root(doc, list);
  for (const pending_entry &e : entries) {
    if (list == nullptr) break;
    yyjson_mut_val *item = yyjson_mut_arr_add_obj(doc, list);
    yyjson_mut_obj_add_int(doc, item, "pending", 1);
    yyjson_mut_obj_add_strcpy(doc, item, "action", e.action.c_str());
    yyjson_mut_obj_add_int(doc, item, "remaining_s", e.remaining_s);
    if (platform != nullptr) yyjson_mut_obj_add_strcpy(doc, item, "platform", platform);
    yyjson_mut_obj_add_strcpy(doc, item, "mechanism",
                              e.mechanism != nullptr ? e.mechanism : pmk::helper_mechanism);
    if (e.mechanism == nullptr) {
      yyjson_mut_obj_add_int(doc, item, "pid", e.pid);
    } else {
      if (e.uid >= 0) yyjson_mut_obj_add_int(doc, item, "uid", e.uid);
      yyjson_mut_obj_add_bool(doc, item, "yours", e.yours);
    }
  }
  for (const wait_seen &wait : waits)
    if (list != nullptr) add_wait_document(doc, list, wait);
  char *text =
      list != nullptr ? yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, nullptr, nullptr)
                      : nullptr;
  yyjson_mut_doc_free(doc);
  yyjson_doc_free(own);
  if (text == nullptr) {
    std::fprintf(stderr, "pmkctl: out of memory\n");
    return exit_backend_failed;
  }
  std::printf("%s\n", text);
  std::free(text);
  return exit_due;
}

}  // namespace

int status_command(bool json) {
  const pending_search found = find_pending();
  if (!found.looked) {
    std::fprintf(stderr, "pmkctl: %s\n", found.why.c_str());
    return exit_backend_failed;
  }
  const waiting_search search = find_waiting_hosts();
  const std::vector<wait_seen> waits = waits_of(search);
  const int code =
      json ? print_pending_json(found.entries, waits) : print_pending_text(found.entries);
  if (!json) print_waits_text(waits);
  // Standard output holds only the array with --json.
  if (countdown_note != nullptr) std::fprintf(json ? stderr : stdout, "%s\n", countdown_note);
  return code;
}

namespace {

// Ends every waiting pmkctl of this user first, so that none arms after the
// rest was cancelled. A dry run ends only waits that are dry runs too.
bool abort_waits() {
  const waiting_search search = find_waiting_hosts();
  if (!search.looked) return true;  // abort_pending says why
  const bool dry_run = pmk::dry_run_from_getenv();
  bool all_ended = true;
  for (const wait_seen &wait : waits_of(search)) {
    const waiting_host *host = nullptr;
    for (const waiting_host &h : search.hosts)
      if (h.pid == wait.pid) host = &h;
    if (dry_run && !host->dry_run) {
      std::printf("would end the wait of pmkctl, pid %ld (dry run)\n", wait.pid);
      continue;
    }
    std::string why;
    if (end_waiting_host(*host, &why)) {
      std::printf("ended the wait of pmkctl, pid %ld\n", wait.pid);
    } else {
      std::fprintf(stderr, "pmkctl: could not end the wait of pmkctl, pid %ld: %s\n", wait.pid,
                   why.c_str());
      all_ended = false;
    }
  }
  std::fflush(stdout);
  return all_ended;
}

}  // namespace

int abort_command() {
  const bool waits_ended = abort_waits();
  const abort_report report = abort_pending();
  for (const abort_step &step : report.steps) {
    const char *action = step.entry.action.c_str();
    const long pid = step.entry.pid;
    const char *why = step.why.c_str();
    switch (step.what) {
      case abort_step::kind::library:
        if (!step.why.empty()) std::fprintf(stderr, "pmkctl: %s\n", why);
        break;
      case abort_step::kind::cannot_look:
        std::fprintf(stderr, "pmkctl: %s\n", why);
        break;
      case abort_step::kind::would_end:
        std::printf("would end %s, pid %ld (dry run)\n", action, pid);
        break;
      case abort_step::kind::ended:
        std::printf("ended %s, pid %ld\n", action, pid);
        break;
      case abort_step::kind::not_ended:
        std::fprintf(stderr, "pmkctl: cannot end %s, pid %ld: %s\n", action, pid, why);
        break;
      case abort_step::kind::still_pending:
        std::fprintf(stderr, "pmkctl: could not end %s, pid %ld: %s\n", action, pid, why);
        break;
      case abort_step::kind::left_alone:
        if (step.entry.uid < 0)
          std::fprintf(stderr,
                       "pmkctl: logind has a %s scheduled, and whose it is cannot be told (%s "
                       "does not name it); left alone\n",
                       action, logind_schedule_file);
        else
          std::fprintf(stderr,
                       "pmkctl: logind's %s is scheduled by uid %ld, not by you; left alone\n",
                       action, step.entry.uid);
        break;
      case abort_step::kind::would_cancel:
        std::printf("would cancel %s at logind (dry run)\n", action);
        break;
      case abort_step::kind::cancelled:
        std::printf("cancelled %s at logind\n", action);
        break;
      case abort_step::kind::not_cancelled:
        std::fprintf(stderr, "pmkctl: could not cancel %s at logind: %s\n", action, why);
        break;
    }
  }
  if (report.sent) std::printf("abort sent\n");
  std::fflush(stdout);
  return report.complete && waits_ended ? exit_due : exit_backend_failed;
}

}  // namespace pmkctl
