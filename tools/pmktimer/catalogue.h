// What a window says, in its user's language. Every text a person reads is
// written in English in the source, marked with tr() (or tr_n() where a
// number is shown) so that xgettext finds it for po/; each window plugs in
// its own catalogue: glibc's gettext in the GTK window, the string tables
// made from po/ in the Win32 one. Without a catalogue, and for a message a
// translation lacks, the English text is what shows.
#ifndef PMKTIMER_CATALOGUE_H
#define PMKTIMER_CATALOGUE_H

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace pmktimer {

struct catalogue {
  // The translation of `msgid`, or `msgid` itself; never null, never empty
  // for a text that is not.
  const char *(*text)(const char *msgid) = nullptr;
  // The form for `n` of a message with a singular and a plural.
  const char *(*plural)(const char *singular, const char *plural, unsigned long n) = nullptr;
  // A time of day in the user's format ("23:15", "11:15 PM").
  std::string (*time_of_day)(const std::tm &at) = nullptr;
};

// The window's catalogue, set once before it shows anything.
void use_catalogue(const catalogue &window_catalogue);

const char *tr(const char *msgid);
const char *tr_n(const char *singular, const char *plural, unsigned long n);
std::string time_of_day(const std::tm &at);

// For a table of texts that are translated where they are shown.
constexpr const char *mark(const char *msgid) { return msgid; }

// A translated format filled in: %s and %d take the next argument, %% is a
// percent sign. The arguments are text already. Translations keep the
// directives in their order, as tr_printf's must.
std::string fill(std::string_view format, std::initializer_list<std::string_view> args);

// printf's formatting of a message translated here: for the texts that
// number and name things with %d, %ld and %s. A translation keeps the
// directives in their order (msgfmt --check holds it to them).
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string tr_printf(const char *msgid, ...);

// A text of the library or of pmkctl, which stay English: as it stands in
// English, and in another language after `what_happened` (a message with
// one %s for it, translated here).
std::string in_own_words(const char *what_happened, std::string_view english);

// A translation that lacks a message must never show an empty text.
inline const char *or_english(const char *translated, const char *english) {
  return translated != nullptr && translated[0] != '\0' ? translated : english;
}

}  // namespace pmktimer

#endif  // PMKTIMER_CATALOGUE_H
