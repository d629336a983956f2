// The Windows helper's command line, in one place: the backend builds it
// from here, and pmkctl recognises a running helper by it, so the two can
// never drift apart. Header-only, so that pmkctl can use it without the
// library exporting anything more. Nothing here calls Windows.
//
// A helper's line, with SYS the system directory (GetSystemDirectoryA):
//
//   SYS\cmd.exe /d /c SYS\timeout.exe /t DELAY /nobreak >nul & if not errorlevel 1 if errorlevel 0 SYS\PROGRAM ARGUMENTS
//
// - Every program is named by its full path. The helper runs in SYS, but
//   cmd.exe leaves the current directory out of its search when
//   NoDefaultCurrentDirectoryInExePath is set, and would then run the first
//   timeout.exe on PATH (Git for Windows ships one).
// - The action runs only when the wait ended with exactly 0. "if not
//   errorlevel 1" alone is true for every negative status too: a timeout
//   ended by Stop-Process exits with -1, a crash with an NTSTATUS such as
//   0xC000013A.
// - PowerShell gets its script as plain -Command text in double quotes when
//   the script holds nothing that cmd.exe reads inside quotes (a quote, %,
//   !) or that PowerShell's argument splitting would change (a quote, a
//   backslash). Only a script that needs such a character goes as
//   -EncodedCommand (base64 of UTF-16LE), which security products commonly
//   flag, and which may block the helper when it falls due.
// - A system directory that cmd.exe would read as more than a name (a blank,
//   or a character it treats specially) is refused, never quoted.
//
// Use:
//   const helper_command *c = helper_command_for(helper_step::lock);
//   char line[helper_line_size];
//   if (format_helper_line(line, sizeof line, system_directory, *c, 600) == line_status::ok) ...
//
//   helper_match m;
//   if (match_helper_line(command_line_of_a_process, system_directory, &m)) m.command->action ...
#ifndef PMK_WIN_HELPER_H
#define PMK_WIN_HELPER_H

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "pmk_rules.h"

namespace pmk::win {

namespace helper_detail {

// A constant text built at compile time.
template <std::size_t N>
struct fixed_text {
  char text[N]{};
  constexpr const char *c_str() const noexcept { return text; }
};

constexpr bool is_ascii(std::string_view text) noexcept {
  for (char c : text)
    if (static_cast<unsigned char>(c) > 0x7F || c == '\0') return false;
  return true;
}

constexpr std::size_t encoded_length(std::size_t ascii_length) noexcept {
  return (2 * ascii_length + 2) / 3 * 4;
}

inline constexpr char powershell_options[] = "-NoProfile -NonInteractive ";
inline constexpr char plain_option[] = "-Command \"";
inline constexpr char encoded_option[] = "-EncodedCommand ";

// Whether `script` can go as plain -Command text inside double quotes. In
// quotes cmd.exe takes & | < > ^ ( ) as they stand, but it still expands %
// (and ! under delayed expansion) and ends the quotes at a quote; and
// PowerShell's argument splitting, which removes the quotes, gives a
// backslash before a quote a meaning of its own. Control characters are
// kept out too, as nothing here needs one.
constexpr bool fits_plain_command(std::string_view script) noexcept {
  if (script.empty()) return false;
  for (char c : script) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
    if (c == '"' || c == '%' || c == '!' || c == '\\') return false;
  }
  return true;
}

// PowerShell's arguments for `script` (ASCII): the options, then the script
// as plain -Command text in quotes where it fits (fits_plain_command), else
// as base64 of its UTF-16LE text, as -EncodedCommand takes it. The room is
// the encoded form's, the longer of the two.
template <std::size_t N>
constexpr auto powershell_arguments(const char (&script)[N]) noexcept {
  fixed_text<sizeof powershell_options - 1 + sizeof encoded_option - 1 + encoded_length(N - 1) +
             1>
      out{};
  std::size_t at = 0;
  auto append = [&](std::string_view part) {
    for (char c : part) out.text[at++] = c;
  };
  append(powershell_options);
  if (fits_plain_command(std::string_view(script, N - 1))) {
    append(plain_option);
    append(std::string_view(script, N - 1));
    append("\"");
    out.text[at] = '\0';
    return out;
  }
  append(encoded_option);
  constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t bytes = 2 * (N - 1);
  // Byte k of the UTF-16LE text: the character, then a zero.
  auto byte = [&](std::size_t k) -> unsigned {
    return k % 2 == 0 ? static_cast<unsigned char>(script[k / 2]) : 0u;
  };
  for (std::size_t k = 0; k < bytes; k += 3) {
    const unsigned b0 = byte(k);
    const unsigned b1 = k + 1 < bytes ? byte(k + 1) : 0u;
    const unsigned b2 = k + 2 < bytes ? byte(k + 2) : 0u;
    const unsigned group = (b0 << 16) | (b1 << 8) | b2;
    out.text[at++] = digits[(group >> 18) & 63];
    out.text[at++] = digits[(group >> 12) & 63];
    out.text[at++] = k + 1 < bytes ? digits[(group >> 6) & 63] : '=';
    out.text[at++] = k + 2 < bytes ? digits[group & 63] : '=';
  }
  out.text[at] = '\0';
  return out;
}

}  // namespace helper_detail

// ------------------------------------------------------------ the scripts

// Sleep on a machine with S1-S3: SetSuspendState with "not hibernate", which
// rundll32 cannot pass (its first argument would read as "hibernate").
inline constexpr char suspend_script[] =
    "Add-Type -AssemblyName System.Windows.Forms; "
    "[void][System.Windows.Forms.Application]::SetSuspendState('Suspend', $false, $false)";

// Sleep on a Modern Standby machine (no S1-S3, AoAc set): turning the
// display off is how a session enters standby there. SC_MONITORPOWER 2 as
// WM_SYSCOMMAND to HWND_BROADCAST, posted, so that no window that fails to
// answer can hold the helper.
inline constexpr char display_off_script[] =
    "Add-Type -Namespace PmkClock -Name Display -MemberDefinition "
    "'[DllImport(\"user32.dll\")] public static extern bool PostMessageW("
    "IntPtr hWnd, uint msg, IntPtr wParam, IntPtr lParam);'; "
    "[void][PmkClock.Display]::PostMessageW([IntPtr]0xFFFF, 0x0112, [IntPtr]0xF170, [IntPtr]2)";

// Asked once before sleep is armed: Add-Type, which both sleep scripts need,
// works only in full language mode (AppLocker, WDAC and Smart App Control
// impose constrained language mode). The answer is the exit status; statuses
// that no start failure or crash gives by chance.
inline constexpr char language_probe_script[] =
    "switch ($ExecutionContext.SessionState.LanguageMode) { "
    "'FullLanguage' { exit 64 } 'ConstrainedLanguage' { exit 65 } default { exit 66 } }";
inline constexpr unsigned long probe_full_language = 64;
inline constexpr unsigned long probe_constrained_language = 65;
inline constexpr unsigned long probe_other_language = 66;

static_assert(helper_detail::is_ascii(suspend_script));
static_assert(helper_detail::is_ascii(display_off_script));
static_assert(helper_detail::is_ascii(language_probe_script));

// The probe is started directly and never meets cmd.exe, and the suspend
// script holds nothing cmd.exe reads inside quotes: both go as plain text.
// The display-off script needs double quotes (the C# string of its DllImport
// attribute), which would end cmd.exe's quoting and which PowerShell's
// argument splitting removes, so it alone goes encoded.
static_assert(helper_detail::fits_plain_command(suspend_script));
static_assert(helper_detail::fits_plain_command(language_probe_script));
static_assert(!helper_detail::fits_plain_command(display_off_script));

inline constexpr auto suspend_arguments = helper_detail::powershell_arguments(suspend_script);
inline constexpr auto display_off_arguments =
    helper_detail::powershell_arguments(display_off_script);
inline constexpr auto language_probe_arguments =
    helper_detail::powershell_arguments(language_probe_script);

// Windows PowerShell, under the system directory.
inline constexpr const char *powershell_program = "WindowsPowerShell\\v1.0\\powershell.exe";

// ------------------------------------------------------------ the commands

// What a helper does once its wait is over.
enum class helper_step { hibernate, suspend, display_off, lock };

struct helper_command {
  helper_step step;
  const char *action;     // the action word it carries out
  const char *program;    // under the system directory
  const char *arguments;
  // LockWorkStation works only from the interactive desktop, and the
  // display-off broadcast reaches no window from any other.
  bool needs_user_desktop;
  // shutdown /h and SetSuspendState act only for a token that holds
  // SeShutdownPrivilege; turning the display off needs no right.
  bool needs_shutdown_right;
};

inline constexpr helper_command helper_commands[] = {
    {helper_step::hibernate, "hibernate", "shutdown.exe", "/h", false, true},
    {helper_step::suspend, "sleep", powershell_program, suspend_arguments.c_str(), false, true},
    {helper_step::display_off, "sleep", powershell_program, display_off_arguments.c_str(), true,
     false},
    {helper_step::lock, "lock", "rundll32.exe", "user32.dll,LockWorkStation", true, false},
};

constexpr const helper_command *helper_command_for(helper_step step) noexcept {
  for (const helper_command &c : helper_commands)
    if (c.step == step) return &c;
  return nullptr;
}

// ------------------------------------------------------------ the line

// The exit status that a helper ended before its time gets, from the
// library's disarm and from pmkctl's abort alike.
inline constexpr unsigned terminated_exit_code = 1;

// Every helper line fits, whatever the system directory (under MAX_PATH).
inline constexpr std::size_t helper_line_size = 4096;

inline constexpr const char *helper_shell = "cmd.exe";
inline constexpr const char *helper_wait = "timeout.exe";
inline constexpr const char *helper_shell_options = " /d /c ";
inline constexpr const char *helper_wait_option = " /t ";
inline constexpr const char *helper_then = " /nobreak >nul & if not errorlevel 1 if errorlevel 0 ";

// Characters that make cmd.exe read a path as more than one plain word: the
// ones its own help says need quotes in a file name (a blank and
// &()[]{}^=;!'+,`~), the operators |<>, % of variables and the quote
// itself, and every control character.
constexpr bool is_plain_for_cmd(std::string_view path) noexcept {
  if (path.empty()) return false;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (std::string_view(" &()[]{}^=;!'+,`~|<>%\"").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

enum class line_status {
  ok,
  unsafe_directory,  // the system directory is not plain for cmd.exe
  too_long,          // the line does not fit the buffer (never with helper_line_size)
};

// Writes the helper's line for `command` after `seconds` into `buffer`.
// Nothing is written that could be started unless the result is ok: on any
// other result the buffer holds an empty text (when it has room for one).
inline line_status format_helper_line(char *buffer, std::size_t size,
                                      std::string_view system_directory,
                                      const helper_command &command, int seconds) noexcept {
  if (size > 0) buffer[0] = '\0';
  if (!is_plain_for_cmd(system_directory)) return line_status::unsafe_directory;
  const int directory_length = static_cast<int>(system_directory.size());
  const char *directory = system_directory.data();
  const int written = std::snprintf(
      buffer, size, "%.*s\\%s%s%.*s\\%s%s%d%s%.*s\\%s %s", directory_length, directory,
      helper_shell, helper_shell_options, directory_length, directory, helper_wait,
      helper_wait_option, seconds, helper_then, directory_length, directory, command.program,
      command.arguments);
  if (written < 0 || static_cast<std::size_t>(written) >= size) {
    if (size > 0) buffer[0] = '\0';
    return line_status::too_long;
  }
  return line_status::ok;
}

// The length of the longest helper line (the longest command, the longest
// delay) for a system directory of `directory_length` characters.
constexpr std::size_t longest_helper_line(std::size_t directory_length) noexcept {
  std::size_t longest_command = 0;
  for (const helper_command &c : helper_commands) {
    const std::size_t length = std::string_view(c.program).size() + 1 +
                               std::string_view(c.arguments).size();
    if (length > longest_command) longest_command = length;
  }
  return 3 * (directory_length + 1) + std::string_view(helper_shell).size() +
         std::string_view(helper_shell_options).size() + std::string_view(helper_wait).size() +
         std::string_view(helper_wait_option).size() + 5 /* 86400 */ +
         std::string_view(helper_then).size() + longest_command;
}
// A system directory is shorter than MAX_PATH (260), its terminator included.
static_assert(longest_helper_line(259) < helper_line_size);

// What a helper's line says.
struct helper_match {
  const helper_command *command;
  int delay_s;
};

namespace helper_detail {

constexpr bool take(std::string_view &line, std::string_view part) noexcept {
  if (line.substr(0, part.size()) != part) return false;
  line.remove_prefix(part.size());
  return true;
}

constexpr bool take_program(std::string_view &line, std::string_view directory,
                            std::string_view program) noexcept {
  return take(line, directory) && take(line, "\\") && take(line, program);
}

// The delay as format_helper_line writes it: plain decimal digits, no sign,
// no leading zero, within the library's bounds.
constexpr bool take_delay(std::string_view &line, int *seconds) noexcept {
  std::size_t n = 0;
  int value = 0;
  while (n < line.size() && n < 6 && line[n] >= '0' && line[n] <= '9') {
    value = value * 10 + (line[n] - '0');
    ++n;
  }
  if (n == 0 || line[0] == '0' || !delay_in_range(value)) return false;
  if (n < line.size() && line[n] >= '0' && line[n] <= '9') return false;
  line.remove_prefix(n);
  *seconds = value;
  return true;
}

}  // namespace helper_detail

// True when `line` is exactly a helper's line as format_helper_line writes
// it for `system_directory` (compared exactly, as GetSystemDirectoryA gives
// it); `match`, when not null, then says which command and delay. Anything
// else, however close, is no helper's line.
constexpr bool match_helper_line(std::string_view line, std::string_view system_directory,
                                 helper_match *match) noexcept {
  using helper_detail::take;
  using helper_detail::take_program;
  if (!is_plain_for_cmd(system_directory)) return false;
  int delay = 0;
  if (!take_program(line, system_directory, helper_shell) || !take(line, helper_shell_options) ||
      !take_program(line, system_directory, helper_wait) || !take(line, helper_wait_option) ||
      !helper_detail::take_delay(line, &delay) || !take(line, helper_then))
    return false;
  for (const helper_command &c : helper_commands) {
    std::string_view rest = line;
    if (take_program(rest, system_directory, c.program) && take(rest, " ") &&
        take(rest, c.arguments) && rest.empty()) {
      if (match != nullptr) *match = {&c, delay};
      return true;
    }
  }
  return false;
}

// A process's command line, UTF-16 as Windows keeps it, as the ASCII text
// of a helper's line: every unit from 1 to 0x7E taken as it is. Returns the
// length written into `out` (terminated), or 0 when the line holds anything
// else, or does not fit: then it is no helper's line, which is plain ASCII.
// No code page takes part, so that a UTF-8 one (65001), where a conversion
// that reports lost characters fails, cannot hide a helper.
template <typename Unit>
constexpr std::size_t ascii_from_utf16(const Unit *wide, std::size_t length, char *out,
                                       std::size_t size) noexcept {
  if (length == 0 || length >= size) return 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto unit = static_cast<unsigned long>(wide[i]);
    if (unit == 0 || unit > 0x7E) return 0;
    out[i] = static_cast<char>(unit);
  }
  out[length] = '\0';
  return length;
}

}  // namespace pmk::win

#endif  // PMK_WIN_HELPER_H
