#include "categorize.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/headless/headless.hpp"

using corvane::categorize::category_for;

namespace {

struct Case {
  std::optional<std::string> name;
  std::string category;
};

void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? "name \"" + *c.name + "\"" : std::string("no name"));
    EXPECT_EQ(category_for(c.name), c.category);
  }
}

}  // namespace

TEST(Category, EveryFragmentOfTheTableSelectsItsRow) {
  // Each fragment alone, surrounded by other text to show it is a substring
  // test. "ms-teams" is listed twice; it lands in the earlier row.
  expect_all({
      {"x code x", "ide"},          {"x vscode x", "ide"},      {"x cursor x", "ide"},
      {"x zed x", "ide"},           {"x intellij x", "ide"},    {"x idea x", "ide"},
      {"x rubymine x", "ide"},      {"x pycharm x", "ide"},     {"x goland x", "ide"},
      {"x webstorm x", "ide"},      {"x phpstorm x", "ide"},    {"x rustrover x", "ide"},
      {"x neovim x", "ide"},        {"x vim x", "ide"},         {"x emacs x", "ide"},
      {"x sublime_text x", "ide"},  {"x xcode x", "ide"},       {"x android studio x", "ide"},
      {"x chrome x", "browser"},    {"x firefox x", "browser"}, {"x safari x", "browser"},
      {"x arc x", "browser"},       {"x edge x", "browser"},    {"x brave x", "browser"},
      {"x opera x", "browser"},     {"x vivaldi x", "browser"},
      {"x slack x", "communication"},    {"x discord x", "communication"},
      {"x telegram x", "communication"}, {"x messages x", "communication"},
      {"x mail x", "communication"},     {"x thunderbird x", "communication"},
      {"x outlook x", "communication"},  {"x ms-teams x", "communication"},
      {"x linear x", "communication"},
      {"x zoom x", "meeting"},      {"x google meet x", "meeting"}, {"x meet x", "meeting"},
      {"x facetime x", "meeting"},  {"x webex x", "meeting"},
  });
}

TEST(Category, TypicalApplicationNames) {
  expect_all({
      {"Xcode", "ide"},
      {"Visual Studio Code", "ide"},
      {"CODE", "ide"},
      {"Zed", "ide"},
      {"Code", "ide"},  // the X11 class of Visual Studio Code
      {"Sublime_text", "ide"},
      {"jetbrains-pycharm", "ide"},
      {"Google Chrome", "browser"},
      {"Microsoft Edge", "browser"},
      {"Archive Utility", "browser"},  // contains "arc"
      {"Mail", "communication"},
      {"Messages", "communication"},
      {"Microsoft Outlook", "communication"},
      {"Linear", "communication"},
      {"Microsoft Teams", "other"},  // no fragment matches "teams" alone
      {"zoom.us", "meeting"},
      {"FaceTime", "meeting"},
      {"Terminal", "other"},
      {"Finder", "other"},
  });
}

TEST(Category, FirstFragmentFoundWinsAcrossRows) {
  expect_all({
      {"ms-teams", "communication"},               // also in the meeting row
      {"Zoom Code Review", "ide"},                 // "code" beats a meeting
      {"Chrome Decoder", "ide"},                   // "code" inside a word beats a browser
      {"Slack Huddle in Zoom", "communication"},   // communication before meeting
      {"Google Meet - Firefox", "browser"},        // browser before meeting
      {"Vim in Firefox", "ide"},                   // ide before browser
      {"Meeting notes", "meeting"},                // "meet" inside a word
      {"Marcel", "browser"},                       // "arc" inside a word
  });
}

TEST(Category, LowerCasesByFullUnicodeRules) {
  expect_all({
      // KELVIN SIGN lower-cases to an ASCII "k": a byte-wise lower-casing would miss it.
      {"SLAC\u212A", "communication"},
      {"ZOOM", "meeting"},
      {"Ärzte-MAIL", "communication"},
      {"ÉCRAN", "other"},
      // Capital I with dot lower-cases to "i" plus a combining dot under the
      // full rules (the one-letter mapping would give a bare "i" and "idea").
      {"\u0130DEA", "other"},
      {"Тelegram", "other"},  // Cyrillic capital Te, not a Latin T
  });
}

TEST(Category, DefaultLocaleDoesNotChangeTheAnswer) {
  // Under a Turkish locale "I" lower-cases to a dotless "ı"; the table must
  // still see "intellij" and "vim".
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(category_for("INTELLIJ IDEA"), "ide");
  EXPECT_EQ(category_for("VIM"), "ide");
  status = U_ZERO_ERROR;
  icu::Locale::setDefault(saved, status);
}

TEST(Category, NoNameIsUnknownAndAnyOtherNameIsOther) {
  expect_all({
      {std::nullopt, "unknown"},
      {"", "unknown"},
      {" ", "other"},
      {"\xff\xfe", "other"},  // invalid UTF-8 is still a name
      {std::string("co\0de", 5), "other"},
  });
}

TEST(Category, CurrentCategoryAsksTheShellEveryTime) {
  corvane::HeadlessApp app;
  EXPECT_EQ(corvane::categorize::current_category(app), "unknown");
  app.set_frontmost("Firefox");
  EXPECT_EQ(corvane::categorize::current_category(app), "browser");
  app.set_frontmost("Slack");
  EXPECT_EQ(corvane::categorize::current_category(app), "communication");
  app.set_frontmost("");
  EXPECT_EQ(corvane::categorize::current_category(app), "unknown");
  app.set_frontmost(std::nullopt);
  EXPECT_EQ(corvane::categorize::current_category(app), "unknown");
}
