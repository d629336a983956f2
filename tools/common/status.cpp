/*
 * Reads the library's JSON status into a status struct. The text is copied before it is freed and
 * before parsing, so it is kept even when valid stays false; action and mechanism are copied
 * before the document that owns them goes.
 */
#include "common/status.h"

#include <yyjson.h>

#include <cstring>

#include "pmkclock.h"

namespace pmk::tools {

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

}  // namespace pmk::tools
