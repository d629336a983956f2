// The Windows helper's command line: what the backend writes is what pmkctl
// recognises, nothing else passes for a helper's line however close, and
// PowerShell's encoded scripts decode to the scripts themselves.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "utf16_base64.h"
#include "win/pmk_win_helper.h"

namespace {

using pmk::win::helper_command;
using pmk::win::helper_match;
using pmk::win::helper_step;
using pmk::win::line_status;

const std::string sys = "C:\\Windows\\system32";

std::string line_for(helper_step step, int seconds, const std::string &directory = sys) {
  char buffer[pmk::win::helper_line_size];
  const helper_command *command = pmk::win::helper_command_for(step);
  if (command == nullptr ||
      pmk::win::format_helper_line(buffer, sizeof buffer, directory, *command, seconds) !=
          line_status::ok)
    return "";
  return buffer;
}

// The line written out by hand, for the table below.
std::string by_hand(const std::string &delay, const std::string &action_command) {
  return sys + "\\cmd.exe /d /c " + sys + "\\timeout.exe /t " + delay +
         " /nobreak >nul & if not errorlevel 1 if errorlevel 0 " + action_command;
}

const std::string lock = sys + "\\rundll32.exe user32.dll,LockWorkStation";

struct Line {
  const char *name;
  std::string line;
  const char *action;  // null: no helper's line
  int delay_s;
};

void PrintTo(const Line &c, std::ostream *os) { *os << c.name; }

class HelperLine : public ::testing::TestWithParam<Line> {};

TEST_P(HelperLine, IsRecognisedExactly) {
  const Line &c = GetParam();
  helper_match match{};
  const bool matched = pmk::win::match_helper_line(c.line, sys, &match);
  EXPECT_EQ(matched, c.action != nullptr) << c.line;
  if (matched && c.action != nullptr) {
    EXPECT_STREQ(match.command->action, c.action);
    EXPECT_EQ(match.delay_s, c.delay_s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelperLine,
    ::testing::Values(
        Line{"lock as written by hand", by_hand("600", lock), "lock", 600},
        Line{"hibernate as written by hand", by_hand("5", sys + "\\shutdown.exe /h"), "hibernate",
             5},
        Line{"built lock", line_for(helper_step::lock, 86400), "lock", 86400},
        Line{"built hibernate", line_for(helper_step::hibernate, 60), "hibernate", 60},
        Line{"built suspend", line_for(helper_step::suspend, 60), "sleep", 60},
        Line{"built display off", line_for(helper_step::display_off, 60), "sleep", 60},
        Line{"delay under the bounds", by_hand("4", lock), nullptr, 0},
        Line{"delay over the bounds", by_hand("86401", lock), nullptr, 0},
        Line{"delay with a leading zero", by_hand("060", lock), nullptr, 0},
        Line{"delay with a sign", by_hand("+60", lock), nullptr, 0},
        Line{"delay of many digits", by_hand("0000060", lock), nullptr, 0},
        Line{"no delay", by_hand("", lock), nullptr, 0},
        Line{"an old line that acts on a negative status",
             sys + "\\cmd.exe /d /c " + sys +
                 "\\timeout.exe /t 60 /nobreak >nul & if not errorlevel 1 " + lock,
             nullptr, 0},
        Line{"an old line with programs by name",
             "cmd.exe /d /c timeout /t 60 /nobreak >nul & if not errorlevel 1 rundll32.exe "
             "user32.dll,LockWorkStation",
             nullptr, 0},
        Line{"another system directory", line_for(helper_step::lock, 60, "D:\\Windows\\system32"),
             nullptr, 0},
        Line{"the directory in another case",
             line_for(helper_step::lock, 60, "C:\\WINDOWS\\System32"), nullptr, 0},
        Line{"text after the action", by_hand("60", lock + " & calc.exe"), nullptr, 0},
        Line{"a blank after the action", by_hand("60", lock + " "), nullptr, 0},
        Line{"two blanks before the action's argument",
             by_hand("60", sys + "\\rundll32.exe  user32.dll,LockWorkStation"), nullptr, 0},
        Line{"another action", by_hand("60", sys + "\\calc.exe"), nullptr, 0},
        Line{"a changed encoded script", line_for(helper_step::suspend, 60) + "A", nullptr, 0},
        Line{"a cut line", line_for(helper_step::lock, 60).substr(0, 100), nullptr, 0},
        Line{"empty", "", nullptr, 0}));

TEST(HelperLine, IsNeverWrittenForADirectoryThatCmdReadsAsMore) {
  char buffer[pmk::win::helper_line_size] = "x";
  const helper_command *lock_command = pmk::win::helper_command_for(helper_step::lock);
  ASSERT_NE(lock_command, nullptr);
  for (const char *directory : {"C:\\Program Files\\system32", "C:\\a&b", "C:\\%x%", "C:\\a(b)",
                                "C:\\a\"b", "C:\\a^b", "C:\\a!b", "C:\\a|b", "", "C:\\a\nb"}) {
    SCOPED_TRACE(directory);
    EXPECT_FALSE(pmk::win::is_plain_for_cmd(directory));
    EXPECT_EQ(pmk::win::format_helper_line(buffer, sizeof buffer, directory, *lock_command, 60),
              line_status::unsafe_directory);
    EXPECT_STREQ(buffer, "");
    // Nor is a line with such a directory ever taken for a helper's.
    const std::string d = directory;
    const std::string line = d + "\\cmd.exe /d /c " + d +
                             "\\timeout.exe /t 60 /nobreak >nul & if not errorlevel 1 if "
                             "errorlevel 0 " + d + "\\rundll32.exe user32.dll,LockWorkStation";
    EXPECT_FALSE(pmk::win::match_helper_line(line, d, nullptr));
  }
}

TEST(HelperLine, ThatDoesNotFitIsNeverWrittenInPart) {
  const helper_command *lock_command = pmk::win::helper_command_for(helper_step::lock);
  ASSERT_NE(lock_command, nullptr);
  const std::string whole = line_for(helper_step::lock, 60);
  std::vector<char> buffer(whole.size() + 1);
  EXPECT_EQ(pmk::win::format_helper_line(buffer.data(), buffer.size(), sys, *lock_command, 60),
            line_status::ok);
  EXPECT_EQ(std::string(buffer.data()), whole);
  EXPECT_EQ(pmk::win::format_helper_line(buffer.data(), buffer.size() - 1, sys, *lock_command, 60),
            line_status::too_long);
  EXPECT_STREQ(buffer.data(), "");
}

TEST(HelperLine, FitsItsBufferWithTheLongestSystemDirectory) {
  const std::string longest = "C:\\" + std::string(259 - 3, 'd');
  for (const helper_command &c : pmk::win::helper_commands) {
    SCOPED_TRACE(c.action);
    char buffer[pmk::win::helper_line_size];
    ASSERT_EQ(pmk::win::format_helper_line(buffer, sizeof buffer, longest, c, 86400),
              line_status::ok);
    EXPECT_TRUE(pmk::win::match_helper_line(buffer, longest, nullptr));
  }
}

// --- PowerShell's scripts ------------------------------------------------------

// The script that PowerShell's arguments carry, read back on its own: the
// text of -Command in quotes, or the base64 of -EncodedCommand; "?" when
// they are neither.
std::string script_of(const char *arguments) {
  const std::string plain = "-NoProfile -NonInteractive -Command \"";
  const std::string encoded = "-NoProfile -NonInteractive -EncodedCommand ";
  const std::string text = arguments;
  if (text.rfind(plain, 0) == 0) {
    // One quoted word to the end: nothing before the closing quote ends it.
    const std::size_t end = text.find('"', plain.size());
    return end == text.size() - 1 ? text.substr(plain.size(), end - plain.size()) : "?";
  }
  if (text.rfind(encoded, 0) != 0) return "?";
  return decode_utf16_base64(text.substr(encoded.size()));
}

TEST(PowerShellScripts, ReadBackToTheScriptsAndHoldNothingForCmd) {
  struct {
    const char *arguments;
    const char *script;
    bool plain;
  } cases[] = {
      {pmk::win::suspend_arguments.c_str(), pmk::win::suspend_script, true},
      {pmk::win::display_off_arguments.c_str(), pmk::win::display_off_script, false},
      {pmk::win::language_probe_arguments.c_str(), pmk::win::language_probe_script, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(script_of(c.arguments), c.script);
    const std::string arguments = c.arguments;
    EXPECT_EQ(arguments.find(" -EncodedCommand ") == std::string::npos, c.plain);
    if (c.plain) {
      // In cmd.exe's quotes only % and ! are still read, and a quote ends
      // them; a backslash would mean more to PowerShell's splitting.
      EXPECT_EQ(std::string(c.script).find_first_of("\"%!\\"), std::string::npos);
    } else {
      // Only base64 reaches cmd.exe: no quote, %, &, |, <, >, ^ or parenthesis.
      EXPECT_EQ(arguments.find_first_of("\"%&|<>^()!"), std::string::npos);
    }
  }
  // Each of the scripts' lengths modulo 3, so that every padding is met.
  EXPECT_EQ(decode_utf16_base64("QQA="), "A");
  EXPECT_EQ(script_of(pmk::win::helper_detail::powershell_arguments("\"AB").c_str()), "\"AB");
  EXPECT_EQ(script_of(pmk::win::helper_detail::powershell_arguments("%ABC").c_str()), "%ABC");
  EXPECT_STREQ(pmk::win::helper_detail::powershell_arguments("A!C").c_str(),
               "-NoProfile -NonInteractive -EncodedCommand QQAhAEMA");
  EXPECT_STREQ(pmk::win::helper_detail::powershell_arguments("ABC").c_str(),
               "-NoProfile -NonInteractive -Command \"ABC\"");
}

// Which scripts go as plain text: only what neither cmd.exe inside quotes
// nor PowerShell's argument splitting reads.
TEST(PowerShellScripts, GoPlainOnlyWithoutWhatCmdOrTheSplittingReads) {
  using pmk::win::helper_detail::fits_plain_command;
  const struct {
    const char *script;
    bool plain;
  } cases[] = {
      {"exit 64", true},
      {"switch ($x) { 'a' { exit 1 } }; [void][A]::B('c', $false)", true},
      {"a & b | c < d > e ^ f", true},  // taken as they stand inside quotes
      {"echo \"x\"", false},
      {"echo %PATH%", false},
      {"echo !x!", false},
      {"C:\\x", false},
      {"tab\there", false},
      {"caf\xc3\xa9", false},
      {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(fits_plain_command(c.script), c.plain) << c.script;
}

TEST(PowerShellScripts, SleepOnModernStandbyPostsTheMonitorOffMessage) {
  const std::string script = pmk::win::display_off_script;
  // Posted, never sent: a window that does not answer cannot hold the helper.
  EXPECT_NE(script.find("PostMessageW("), std::string::npos);
  EXPECT_EQ(script.find("SendMessage"), std::string::npos);
  // HWND_BROADCAST, WM_SYSCOMMAND, SC_MONITORPOWER, 2 (off).
  EXPECT_NE(script.find("([IntPtr]0xFFFF, 0x0112, [IntPtr]0xF170, [IntPtr]2)"),
            std::string::npos);
}

}  // namespace

namespace {

// A command line as Windows keeps it: UTF-16, here from ASCII text with the
// given units put in place of the character at each position.
std::u16string utf16(const std::string &ascii, std::vector<std::pair<std::size_t, char16_t>> swaps = {}) {
  std::u16string wide(ascii.begin(), ascii.end());
  for (const auto &[at, unit] : swaps) wide[at] = unit;
  return wide;
}

struct WideLine {
  const char *name;
  std::u16string line;
  bool helper;  // read as ASCII and matched as a helper's line
};

void PrintTo(const WideLine &c, std::ostream *os) { *os << c.name; }

class WideCommandLine : public ::testing::TestWithParam<WideLine> {};

// What pmkctl reads of another process is UTF-16; a helper's line is ASCII,
// so it is taken unit by unit, by no code page, and any unit above 0x7E
// makes it no helper's line, however much it looks like one.
TEST_P(WideCommandLine, IsAHelpersLineOnlyWhenItIsThatLineInAscii) {
  const WideLine &c = GetParam();
  char text[pmk::win::helper_line_size];
  const std::size_t length =
      pmk::win::ascii_from_utf16(c.line.data(), c.line.size(), text, sizeof text);
  helper_match match{};
  const bool helper =
      length != 0 && pmk::win::match_helper_line(std::string_view(text, length), sys, &match);
  EXPECT_EQ(helper, c.helper);
  if (c.helper) {
    EXPECT_EQ(length, c.line.size());
    EXPECT_STREQ(match.command->action, "lock");
    EXPECT_EQ(match.delay_s, 600);
  }
}

const std::string lock_line = line_for(helper_step::lock, 600);
const std::size_t first_backslash = lock_line.find('\\');
const std::size_t delay_digit = lock_line.find("/t 600") + 3;

INSTANTIATE_TEST_SUITE_P(
    Table, WideCommandLine,
    ::testing::Values(
        WideLine{"the helper's line", utf16(lock_line), true},
        WideLine{"a fullwidth reverse solidus for a backslash",
                 utf16(lock_line, {{first_backslash, u'\uFF3C'}}), false},
        WideLine{"a division slash for a backslash",
                 utf16(lock_line, {{first_backslash, u'\u2215'}}), false},
        WideLine{"a fullwidth digit in the delay", utf16(lock_line, {{delay_digit, u'\uFF16'}}),
                 false},
        WideLine{"a no-break space for a blank",
                 utf16(lock_line, {{lock_line.find(' '), u'\u00A0'}}), false},
        WideLine{"an accented letter at the end",
                 utf16(lock_line + "x", {{lock_line.size(), u'\u00E9'}}), false},
        WideLine{"DEL at the end", utf16(lock_line + "x", {{lock_line.size(), u'\u007F'}}),
                 false},
        WideLine{"a surrogate pair at the end",
                 utf16(lock_line + "xx", {{lock_line.size(), u'\xD83D'},
                                         {lock_line.size() + 1, u'\xDE00'}}),
                 false},
        WideLine{"a NUL at the end, which narrowing must not cut off",
                 utf16(lock_line + "x", {{lock_line.size(), u'\0'}}), false},
        WideLine{"a unit that is ASCII in its low byte (U+015C)",
                 utf16(lock_line, {{first_backslash, u'\u015C'}}), false},
        WideLine{"empty", u"", false}));

TEST(WideCommandLineText, ThatDoesNotFitIsNoHelpersLine) {
  const std::u16string wide = utf16(lock_line);
  char text[8];
  EXPECT_EQ(pmk::win::ascii_from_utf16(wide.data(), wide.size(), text, sizeof text), 0u);
  char exact[512];
  ASSERT_LT(wide.size(), sizeof exact);
  EXPECT_EQ(pmk::win::ascii_from_utf16(wide.data(), wide.size(), exact, wide.size()), 0u);
  EXPECT_EQ(pmk::win::ascii_from_utf16(wide.data(), wide.size(), exact, wide.size() + 1),
            wide.size());
  EXPECT_EQ(std::string(exact), lock_line);
}

}  // namespace
