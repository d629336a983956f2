/*
 * Turns the text and length of the dry-run variable, however it was read, into one yes or no, and
 * copies mechanism words out; no state is kept between calls.
 */
#include "pmk_rules.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pmk {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A negative char passed to tolower would be undefined behaviour, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

bool dry_run_selected(const char *value, std::size_t length) noexcept {
  // An oversized length is rejected before `value` is read, as the buffer then holds no usable
  // text.
  if (value == nullptr || length == 0 || length >= dry_run_buffer_size) return false;
  std::string_view text(value, strnlen(value, length));
  if (text == "0") return false;
  return !equals_ignoring_case(text, "false") && !equals_ignoring_case(text, "no");
}

bool dry_run_from_getenv() noexcept {
  const char *value = std::getenv(dry_run_variable);
  // strlen must not see null, so an unset variable counts as length 0.
  return dry_run_selected(value, value != nullptr ? std::strlen(value) : 0);
}

void write_mechanism(char *buffer, std::size_t size, const char *word) noexcept {
  // With size 4, "helper" becomes "hel" and its terminator.
  if (buffer != nullptr && size != 0) std::snprintf(buffer, size, "%s", word);
}

}  // namespace pmk
