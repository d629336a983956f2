#include "catalogue.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pmktimer {

namespace {

catalogue g_catalogue;

std::string built_in_time_of_day(const std::tm &at) {
  char clock[16];
  if (at.tm_sec != 0) {
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", at.tm_hour, at.tm_min, at.tm_sec);
  } else {
    std::snprintf(clock, sizeof clock, "%02d:%02d", at.tm_hour, at.tm_min);
  }
  return clock;
}

}  // namespace

void use_catalogue(const catalogue &window_catalogue) { g_catalogue = window_catalogue; }

const char *tr(const char *msgid) {
  if (g_catalogue.text == nullptr) return msgid;
  return or_english(g_catalogue.text(msgid), msgid);
}

const char *tr_n(const char *singular, const char *plural, unsigned long n) {
  const char *english = n == 1 ? singular : plural;
  if (g_catalogue.plural == nullptr) return english;
  return or_english(g_catalogue.plural(singular, plural, n), english);
}

std::string time_of_day(const std::tm &at) {
  if (g_catalogue.time_of_day != nullptr) {
    std::string shown = g_catalogue.time_of_day(at);
    if (!shown.empty()) return shown;
  }
  return built_in_time_of_day(at);
}

std::string tr_printf(const char *msgid, ...) {
  char text[1024];
  std::va_list arguments;
  va_start(arguments, msgid);
  // The format is the translation of a checked literal: msgfmt --check
  // holds every translation to the English directives.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int length = std::vsnprintf(text, sizeof text, tr(msgid), arguments);
#pragma GCC diagnostic pop
  va_end(arguments);
  return length < 0 ? std::string() : std::string(text);
}

std::string in_own_words(const char *what_happened, std::string_view english) {
  // Untranslated, the message is the source's own "...: %s": the text
  // alone reads best, as pmkctl says it.
  const char *translated = tr(what_happened);
  if (std::strcmp(translated, what_happened) == 0) return std::string(english);
  return fill(translated, {english});
}

std::string fill(std::string_view format, std::initializer_list<std::string_view> args) {
  const std::vector<std::string_view> given(args);
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    const char directive = format[i + 1];
    if (directive == '%') {
      out += '%';
      ++i;
    } else if (directive == 's' || directive == 'd') {
      if (next < given.size()) out += given[next];
      ++next;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace pmktimer
