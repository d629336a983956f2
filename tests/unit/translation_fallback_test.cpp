// A partly translated language through glibc's gettext, as the GTK window
// reads it: what the catalogue has shows translated, what it lacks (or
// holds fuzzy or empty) in English, never empty and never a message id
// other than the English text.
#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <ctime>

#include "catalogue.h"
#include "timer_model.h"

namespace {

using namespace pmktimer;

constexpr const char *domain = "pmktimer";

const char *text(const char *msgid) { return dgettext(domain, msgid); }
const char *plural(const char *singular, const char *plural_form, unsigned long n) {
  return dngettext(domain, singular, plural_form, n);
}

class PartlyTranslated : public ::testing::Test {
 protected:
  void SetUp() override {
    // LANGUAGE chooses the catalogue in any locale but C itself.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    setenv("LANGUAGE", language(), 1);
    bindtextdomain(domain, PMK_FIXTURE_LOCALEDIR);
    bind_textdomain_codeset(domain, "UTF-8");
    use_catalogue({text, plural, nullptr});
  }
  void TearDown() override { use_catalogue({}); }
  virtual const char *language() { return "de"; }

  std::time_t eleven_pm() {
    std::tm at{};
    at.tm_year = 126;
    at.tm_mon = 11;
    at.tm_mday = 19;
    at.tm_hour = 23;
    at.tm_isdst = -1;
    return std::mktime(&at);
  }
};

TEST_F(PartlyTranslated, WhatIsTranslatedShowsTranslated) {
  EXPECT_STREQ(tr("Nothing pending"), "Nichts geplant");
  EXPECT_STREQ(tr_n("%d min", "%d min", 1), "%d Minute");
  EXPECT_STREQ(tr_n("%d min", "%d min", 30), "%d Minuten");
  EXPECT_EQ(preset_label(presets[1]), "30 Minuten");
}

TEST_F(PartlyTranslated, WhatIsMissingFuzzyOrEmptyShowsInEnglish) {
  EXPECT_STREQ(tr("Restart"), "Restart");  // fuzzy
  EXPECT_STREQ(tr("Lock"), "Lock");        // empty
  EXPECT_STREQ(tr("Cancelled."), "Cancelled.");  // missing
  EXPECT_STREQ(tr_n("%d h", "%d h", 2), "%d h");
  EXPECT_EQ(preset_label(presets[2]), "1 h");
}

TEST_F(PartlyTranslated, ALineMixesBothAndLosesNothing) {
  timer_state state;
  const std::time_t now = eleven_pm();
  EXPECT_EQ(countdown_line(state, now), "Nichts geplant");
  armed(state, "restart", 1800, now);
  // The sentence is translated, the action's name is not yet.
  EXPECT_EQ(countdown_line(state, now), "Restart in 0:30:00 (um 23:30)");
  // A sentence that the catalogue lacks is English whole, its parts too.
  armed(state, "lock", 600, now);
  state.dry_run = true;
  EXPECT_EQ(countdown_line(state, now), "Lock in 0:10:00 (at 23:10), dry run: nothing armed");
}

class UnknownLanguage : public PartlyTranslated {
  const char *language() override { return "xx"; }
};

TEST_F(UnknownLanguage, IsEnglish) {
  EXPECT_STREQ(tr("Nothing pending"), "Nothing pending");
  timer_state state;
  armed(state, "restart", 1800, eleven_pm());
  EXPECT_EQ(countdown_line(state, eleven_pm()), "Restart in 0:30:00 (at 23:30)");
  EXPECT_EQ(preset_label(presets[0]), "15 min");
}

}  // namespace
