// The shape of a helper's arguments: what the backend builds is what pmkctl
// recognises, and nothing else passes for a helper, however close.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "linux/pmk_helper.h"

namespace {

const std::string script = pmk::helper_script;

// Words as /proc/PID/cmdline holds them: each one ended by a NUL.
std::string cmdline(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words) text += w + '\0';
  return text;
}

// A deadline on CLOCK_MONOTONIC, in milliseconds, as a helper carries it.
const std::string deadline = "3600000";

std::vector<std::string> helper(const std::string &delay, const std::string &program,
                                const std::string &argument,
                                const std::string &deadline_word = deadline) {
  return {"/bin/sh", "-p", "-c", script, "pmkclock-helper", delay, deadline_word, program,
          argument};
}

std::vector<std::string> with(std::vector<std::string> words, const std::string &extra) {
  words.push_back(extra);
  return words;
}

struct Shape {
  const char *name;
  std::string cmdline;
  const char *action;  // null: no helper
  int delay_s;
  std::uint64_t deadline_ms = 3600000;
};

void PrintTo(const Shape &c, std::ostream *os) { *os << c.name; }

class HelperShape : public ::testing::TestWithParam<Shape> {};

TEST_P(HelperShape, IsRecognisedExactly) {
  const Shape &c = GetParam();
  pmk::helper_match match{};
  const bool matched = pmk::match_helper_cmdline(c.cmdline, &match);
  ASSERT_EQ(matched, c.action != nullptr);
  if (!matched) return;
  EXPECT_STREQ(match.command->action, c.action);
  EXPECT_EQ(match.delay_s, c.delay_s);
  EXPECT_EQ(match.deadline_ms, c.deadline_ms);
}

const std::string lock_600 = cmdline(helper("600", "loginctl", "lock-session"));

INSTANTIATE_TEST_SUITE_P(
    Table, HelperShape,
    ::testing::Values(
        Shape{"shutdown", cmdline(helper("600", "systemctl", "poweroff")), "shutdown", 600},
        Shape{"restart", cmdline(helper("5", "systemctl", "reboot")), "restart", 5},
        Shape{"sleep", cmdline(helper("86400", "systemctl", "suspend")), "sleep", 86400},
        Shape{"hibernate", cmdline(helper("61", "systemctl", "hibernate")), "hibernate", 61},
        Shape{"lock", lock_600, "lock", 600},
        Shape{"lock with a session", cmdline(with(helper("600", "loginctl", "lock-session"), "c1")),
              "lock", 600},
        Shape{"lock with a numeric session",
              cmdline(with(helper("600", "loginctl", "lock-session"), "42")), "lock", 600},
        Shape{"lock with _ and - in the session",
              cmdline(with(helper("600", "loginctl", "lock-session"), "seat_0-x")), "lock", 600},
        Shape{"session id with a blank",
              cmdline(with(helper("600", "loginctl", "lock-session"), "c1 c2")), nullptr, 0},
        Shape{"session id with a semicolon",
              cmdline(with(helper("600", "loginctl", "lock-session"), "c1;id")), nullptr, 0},
        Shape{"session id like an option",
              cmdline(with(helper("600", "loginctl", "lock-session"), "--all")), nullptr, 0},
        Shape{"empty session id", cmdline(with(helper("600", "loginctl", "lock-session"), "")),
              nullptr, 0},
        Shape{"session id too long",
              cmdline(with(helper("600", "loginctl", "lock-session"), std::string(65, 'a'))),
              nullptr, 0},
        Shape{"session id on a systemctl command",
              cmdline(with(helper("600", "systemctl", "poweroff"), "c1")), nullptr, 0},
        Shape{"two words after lock-session",
              cmdline(with(with(helper("600", "loginctl", "lock-session"), "c1"), "c2")), nullptr,
              0},
        Shape{"mixed program and argument", cmdline(helper("600", "loginctl", "poweroff")),
              nullptr, 0},
        Shape{"argument of another command", cmdline(helper("600", "systemctl", "lock-session")),
              nullptr, 0},
        Shape{"unknown argument", cmdline(helper("600", "systemctl", "halt")), nullptr, 0},
        Shape{"shell by another path",
              cmdline({"/usr/bin/sh", "-p", "-c", script, "pmkclock-helper", "600", deadline,
                       "systemctl", "reboot"}),
              nullptr, 0},
        Shape{"shell by name",
              cmdline({"sh", "-p", "-c", script, "pmkclock-helper", "600", deadline, "systemctl",
                       "reboot"}),
              nullptr, 0},
        Shape{"shell without -p",
              cmdline({"/bin/sh", "-c", script, "pmkclock-helper", "600", deadline, "systemctl",
                       "reboot"}),
              nullptr, 0},
        Shape{"-p and -c run together",
              cmdline({"/bin/sh", "-pc", script, "pmkclock-helper", "600", deadline, "systemctl",
                       "reboot"}),
              nullptr, 0},
        Shape{"another script",
              cmdline({"/bin/sh", "-p", "-c", "sleep \"$1\"; shift 2; exec \"$@\"",
                       "pmkclock-helper", "600", deadline, "systemctl", "reboot"}),
              nullptr, 0},
        Shape{"another name",
              cmdline({"/bin/sh", "-p", "-c", script, "pmkclock-helper2", "600", deadline,
                       "systemctl", "reboot"}),
              nullptr, 0},
        Shape{"-e instead of -c",
              cmdline({"/bin/sh", "-p", "-e", script, "pmkclock-helper", "600", deadline,
                       "systemctl", "reboot"}),
              nullptr, 0},
        Shape{"the largest deadline",
              cmdline(helper("600", "systemctl", "reboot", "9223372036854775807")), "restart",
              600, 9223372036854775807u},
        Shape{"a deadline of 1 ms", cmdline(helper("600", "systemctl", "reboot", "1")), "restart",
              600, 1},
        Shape{"deadline past a signed 64-bit count",
              cmdline(helper("600", "systemctl", "reboot", "9223372036854775808")), nullptr, 0},
        Shape{"deadline of 20 digits",
              cmdline(helper("600", "systemctl", "reboot", "10000000000000000000")), nullptr, 0},
        Shape{"deadline with a leading zero",
              cmdline(helper("600", "systemctl", "reboot", "03600000")), nullptr, 0},
        Shape{"deadline of zero", cmdline(helper("600", "systemctl", "reboot", "0")), nullptr, 0},
        Shape{"deadline with a sign", cmdline(helper("600", "systemctl", "reboot", "+3600000")),
              nullptr, 0},
        Shape{"deadline with a unit", cmdline(helper("600", "systemctl", "reboot", "3600000ms")),
              nullptr, 0},
        Shape{"empty deadline", cmdline(helper("600", "systemctl", "reboot", "")), nullptr, 0},
        Shape{"no deadline",
              cmdline({"/bin/sh", "-p", "-c", script, "pmkclock-helper", "600", "systemctl",
                       "reboot"}),
              nullptr, 0},
        Shape{"delay with a leading zero", cmdline(helper("0600", "systemctl", "reboot")),
              nullptr, 0},
        Shape{"delay with a sign", cmdline(helper("+600", "systemctl", "reboot")), nullptr, 0},
        Shape{"delay below the range", cmdline(helper("4", "systemctl", "reboot")), nullptr, 0},
        Shape{"delay above the range", cmdline(helper("86401", "systemctl", "reboot")), nullptr,
              0},
        Shape{"delay of many digits", cmdline(helper("4294967896", "systemctl", "reboot")),
              nullptr, 0},
        Shape{"delay with a unit", cmdline(helper("600s", "systemctl", "reboot")), nullptr, 0},
        Shape{"empty delay", cmdline(helper("", "systemctl", "reboot")), nullptr, 0},
        Shape{"last word without its NUL", lock_600.substr(0, lock_600.size() - 1), nullptr, 0},
        Shape{"a word short",
              cmdline({"/bin/sh", "-p", "-c", script, "pmkclock-helper", "600", deadline,
                       "systemctl"}),
              nullptr, 0},
        Shape{"words run together",
              cmdline({"/bin/sh -p", "-c", script, "pmkclock-helper", "600", deadline,
                       "systemctl", "reboot"}),
              nullptr, 0},
        Shape{"empty", "", nullptr, 0}));

TEST(HelperShape, WhatTheBackendBuildsIsRecognisedAsItsAction) {
  for (const pmk::action_command &c : pmk::action_commands) {
    for (int delay : {pmk::min_delay_s, 600, pmk::max_delay_s}) {
      for (std::uint64_t due : {std::uint64_t{5000}, std::uint64_t{86400000} * 365 * 50}) {
        const pmk::helper_argv argv(c, delay, due);
        std::vector<std::string> words;
        for (const char *const *w = argv.words; *w != nullptr; ++w) words.emplace_back(*w);
        EXPECT_EQ(words, helper(std::to_string(delay), c.program, c.argument,
                                std::to_string(due)));
        pmk::helper_match match{};
        ASSERT_TRUE(pmk::match_helper_cmdline(cmdline(words), &match)) << c.action;
        EXPECT_EQ(match.command, &c);
        EXPECT_EQ(match.delay_s, delay);
        EXPECT_EQ(match.deadline_ms, due);
      }
    }
  }
}

TEST(HelperShape, ASessionIdIsPassedOnlyWhereItFitsAndOnlyWhenClean) {
  const auto words_of = [](const pmk::helper_argv &argv) {
    std::vector<std::string> words;
    for (const char *const *w = argv.words; *w != nullptr; ++w) words.emplace_back(*w);
    return words;
  };
  EXPECT_EQ(words_of(pmk::helper_argv(*pmk::command_for("lock"), 60, 3600000, "c7")),
            with(helper("60", "loginctl", "lock-session"), "c7"));
  EXPECT_EQ(words_of(pmk::helper_argv(*pmk::command_for("lock"), 60, 3600000, "c7;reboot")),
            helper("60", "loginctl", "lock-session"));
  EXPECT_EQ(words_of(pmk::helper_argv(*pmk::command_for("restart"), 60, 3600000, "c7")),
            helper("60", "systemctl", "reboot"));
}

TEST(HelperShape, EveryActionWordHasACommandAndNothingElseDoes) {
  for (std::string_view word : pmk::action_words) EXPECT_NE(pmk::command_for(word), nullptr);
  for (const char *word : {"", "Lock", "reboot", "lock "})
    EXPECT_EQ(pmk::command_for(word), nullptr) << word;
}

}  // namespace
