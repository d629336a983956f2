#include "string_tables.h"

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "pmktimer_messages.h"  // made at build time from po/pmktimer.pot
#include "catalogue.h"

namespace {

HINSTANCE g_instance = nullptr;
LANGID g_language = 0;

// A string of a string table, in `language` only: LoadStringW would fall
// back to another language of its own choice.
std::wstring table_string(UINT id, LANGID language) {
  const HRSRC found = FindResourceExW(g_instance, reinterpret_cast<LPCWSTR>(RT_STRING),
                                      MAKEINTRESOURCEW(id / 16 + 1), language);
  if (found == nullptr) return {};
  const HGLOBAL loaded = LoadResource(g_instance, found);
  const auto *at = static_cast<const WCHAR *>(loaded != nullptr ? LockResource(loaded) : nullptr);
  if (at == nullptr) return {};
  // A block holds 16 strings, each its length and its UTF-16 units.
  for (UINT i = 0; i < id % 16; ++i) at += 1 + *at;
  return std::wstring(at + 1, *at);
}

bool has_tables(LANGID language) {
  return !table_string(pmktimer_plural_map_id, language).empty();
}

std::string utf8(const std::wstring &wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), length,
                      nullptr, nullptr);
  return out;
}

int message_index(const char *msgid) {
  static const std::map<std::string_view, int> index = [] {
    std::map<std::string_view, int> made;
    for (int i = 0; i < static_cast<int>(std::size(pmktimer_messages)); ++i)
      made.emplace(pmktimer_messages[i], i);
    return made;
  }();
  const auto found = index.find(msgid);
  return found == index.end() ? -1 : found->second;
}

// Translated texts, kept so that the pointers handed out stay valid.
const char *translated(const char *msgid, int form) {
  static std::map<std::pair<std::string, int>, std::string> cache;
  const int index = message_index(msgid);
  if (index < 0 || g_language == 0) return nullptr;
  auto key = std::make_pair(std::string(msgid), form);
  auto found = cache.find(key);
  if (found == cache.end()) {
    const UINT id = pmktimer_first_message_id +
                    static_cast<UINT>(index) * pmktimer_forms_per_message + static_cast<UINT>(form);
    found = cache.emplace(std::move(key), utf8(table_string(id, g_language))).first;
  }
  return found->second.empty() ? nullptr : found->second.c_str();
}

const char *table_text(const char *msgid) { return translated(msgid, 0); }

// The plural form for `n`: the generator wrote each language's form for 0
// to 199; every language's rule repeats from there with the last two digits.
const char *table_plural(const char *singular, const char *, unsigned long n) {
  static const std::wstring map = table_string(pmktimer_plural_map_id, g_language);
  const unsigned long at = n < 200 ? n : 100 + n % 100;
  if (at >= map.size()) return nullptr;
  return translated(singular, map[at] - L'0');
}

// The user's own time format, with seconds only where they are not 0.
std::string user_time_of_day(const std::tm &at) {
  if (g_language == 0) return {};
  SYSTEMTIME time{};
  time.wHour = static_cast<WORD>(at.tm_hour);
  time.wMinute = static_cast<WORD>(at.tm_min);
  time.wSecond = static_cast<WORD>(at.tm_sec);
  wchar_t shown[64];
  const DWORD flags = at.tm_sec == 0 ? TIME_NOSECONDS : 0;
  if (GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, flags, &time, nullptr, shown, 64) == 0) return {};
  return utf8(shown);
}

}  // namespace

void use_string_tables(HINSTANCE instance) {
  g_instance = instance;
  // The display language, else its language without the country's
  // variant (German for de-AT); English when there are tables for neither.
  const LANGID ui = GetUserDefaultUILanguage();
  const LANGID candidates[] = {ui, static_cast<LANGID>(MAKELANGID(PRIMARYLANGID(ui), SUBLANG_NEUTRAL))};
  for (const LANGID candidate : candidates) {
    if (has_tables(candidate)) {
      g_language = candidate;
      break;
    }
  }
  pmktimer::use_catalogue({table_text, table_plural, user_time_of_day});
}
