// What `pmkctl status` and `pmkctl abort` share on every system: the
// library's own abort, and how status shows the helpers it found. Each
// system's two commands are beside this file.
#include "pending.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "arguments.h"
#include "countdown.h"
#include "pmkclock.h"

namespace pmkctl {

namespace {

// The mechanism word of an action armed through a helper, on every system.
constexpr const char *helper_mechanism = "helper";

// The platform name as this process's library writes it into its own
// status document, so that both documents name it alike.
const char *platform_name(yyjson_doc **keep) {
  *keep = nullptr;
  const status own = read_status();
  if (!own.valid) return nullptr;
  *keep = yyjson_read(own.text.c_str(), own.text.size(), 0);
  return yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(*keep), "platform"));
}

}  // namespace

void abort_in_library() {
  pmk_abort();
  if (pmk_last_error()[0] != '\0') std::fprintf(stderr, "pmkctl: %s\n", pmk_last_error());
}

int print_pending_text(const std::vector<pending_entry> &entries, const char *when_none) {
  if (entries.empty()) std::printf("%s\n", when_none);
  for (const pending_entry &e : entries) {
    char due[64];
    char left[32];
    const std::time_t now = wall_clock_now();
    format_clock_time(now + e.remaining_s, now, due, sizeof due);
    format_duration(e.remaining_s, left, sizeof left);
    if (e.mechanism == nullptr) {
      std::printf("%s at %s (in %s)  %s, pid %ld\n", e.action, due, left, helper_mechanism, e.pid);
    } else if (e.uid < 0) {
      std::printf("%s at %s (in %s)  %s, whose is not known\n", e.action, due, left, e.mechanism);
    } else {
      std::printf("%s at %s (in %s)  %s, uid %ld%s\n", e.action, due, left, e.mechanism, e.uid,
                  e.yours ? " (yours)" : " (not yours)");
    }
  }
  return exit_due;
}

int print_pending_json(const std::vector<pending_entry> &entries) {
  yyjson_doc *own = nullptr;
  const char *platform = platform_name(&own);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *list = doc != nullptr ? yyjson_mut_arr(doc) : nullptr;
  if (list != nullptr) yyjson_mut_doc_set_root(doc, list);
  for (const pending_entry &e : entries) {
    if (list == nullptr) break;
    yyjson_mut_val *item = yyjson_mut_arr_add_obj(doc, list);
    yyjson_mut_obj_add_int(doc, item, "pending", 1);
    yyjson_mut_obj_add_strcpy(doc, item, "action", e.action);
    yyjson_mut_obj_add_int(doc, item, "remaining_s", e.remaining_s);
    if (platform != nullptr) yyjson_mut_obj_add_strcpy(doc, item, "platform", platform);
    yyjson_mut_obj_add_strcpy(doc, item, "mechanism",
                              e.mechanism != nullptr ? e.mechanism : helper_mechanism);
    if (e.mechanism == nullptr) {
      yyjson_mut_obj_add_int(doc, item, "pid", e.pid);
    } else {
      if (e.uid >= 0) yyjson_mut_obj_add_int(doc, item, "uid", e.uid);
      yyjson_mut_obj_add_bool(doc, item, "yours", e.yours);
    }
  }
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

}  // namespace pmkctl
