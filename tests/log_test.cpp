/*
 * Checks the logger from the outside: a LogCapture sets the filter and the colour variable, the
 * tests emit real events, then compare the captured lines or events with what should have come
 * through. Each capture is built before the events it is to see, and table tests build a new one
 * per case so that no output carries over. Lines are compared as text, so spacing, quoting and
 * escapes are part of what is pinned. The filter parser is also called directly, to see which
 * directives it keeps and which it notes as bad.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

using corvane::log::Level;
using corvane::testing::LogCapture;

namespace {

// The messages differ by level and run from most to least severe, so the list that comes through
// shows exactly where the filter cut.
void emit_all_levels(std::string_view target) {
  corvane::log::error(target, "e1");
  corvane::log::warn(target, "w1");
  corvane::log::info(target, "i1");
  corvane::log::debug(target, "d1");
  corvane::log::trace(target, "t1");
}

}  // namespace

TEST(LogTest, FilterDecidesWhichLevelsPassPerTarget) {
  struct Case {
    const char* filter;
    const char* target;
    std::vector<std::string> passed;
  };
  // An unset, empty or unusable filter lets errors through. A valid directive for another module
  // gives no such fallback: under corvane::auth=debug the target corvane::authx loses even e1,
  // because a module name matches whole or up to "::", not as a bare prefix.
  const std::vector<Case> cases = {
      {nullptr, "corvane::heartbeat", {"e1"}},
      {"", "corvane::heartbeat", {"e1"}},
      {"bogus", "corvane::heartbeat", {"e1"}},
      {"info", "corvane::heartbeat", {"e1", "w1", "i1"}},
      {"WARN", "corvane::auth", {"e1", "w1"}},
      {"trace", "corvane::auth", {"e1", "w1", "i1", "d1", "t1"}},
      {"corvane::auth=debug", "corvane::auth", {"e1", "w1", "i1", "d1"}},
      {"corvane::auth=debug", "corvane::auth::refresh", {"e1", "w1", "i1", "d1"}},
      // A module directive covers that module only; others fall back to nothing.
      {"corvane::auth=debug", "corvane::authx", {}},
      {"warn,corvane::heartbeat=trace", "corvane::heartbeat", {"e1", "w1", "i1", "d1", "t1"}},
      {"warn,corvane::heartbeat=trace", "corvane::api", {"e1", "w1"}},
      {"nonsense=loud, info", "corvane::api", {"e1", "w1", "i1"}},
      // A value that is not UTF-8 counts as unset, even with a valid directive in it.
      {"info,\xff", "corvane::api", {"e1"}},
  };
  for (const auto& c : cases) {
    LogCapture cap(c.filter, "1");
    emit_all_levels(c.target);
    std::vector<std::string> got;
    // The message is the last word here, as the events carry no fields and the messages hold no
    // spaces.
    for (const auto& l : cap.lines()) got.push_back(l.substr(l.rfind(' ') + 1));
    EXPECT_EQ(got, c.passed) << "filter=" << (c.filter ? c.filter : "<unset>") << " target=" << c.target;
  }
}

TEST(LogTest, BadDirectivesAreNotedAndSkipped) {
  std::vector<std::string> notes;
  // Three of the five pieces are bad: an empty module, a module with a blank in it and an unknown
  // level. The other two keep their order.
  auto ds = corvane::log::parse_filter("info,=debug,a b=warn,x=bad,corvane::api=trace", &notes);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].module, "");
  EXPECT_EQ(ds[0].level, Level::Info);
  EXPECT_EQ(ds[1].module, "corvane::api");
  EXPECT_EQ(ds[1].level, Level::Trace);
  EXPECT_EQ(notes.size(), 3u);
}

TEST(LogTest, LineCarriesTimeLevelTargetMessageAndFields) {
  LogCapture cap("info", "1");
  corvane::log::warn("corvane::heartbeat", "leave_session: task clear failed",
                     {{"status", "502 Bad Gateway"}, {"n", "3"}});
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // 2026-12-16T05:35:40.123456Z  WARN corvane::heartbeat: message k=v
  ASSERT_GE(line.size(), 28u);
  // The date fills positions 0 to 9, so T stands at 10; eight characters of time, a dot and six
  // digits then put Z at 26.
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[26], 'Z');
  // A value with a blank is quoted, while a plain one such as 3 stays bare.
  EXPECT_NE(line.find(" WARN corvane::heartbeat: leave_session: task clear failed status=\"502 Bad Gateway\" n=3"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

// Text from outside (a server's error, a file's content) never reaches the
// terminal as a control sequence nor splits an event over lines.
TEST(LogTest, ControlCharactersAreEscapedInMessagesAndValues) {
  struct Case {
    std::string text;
    std::string as_message;
    std::string as_value;
  };
  // A value that needs escaping is also quoted; a message is not. The explicit length 8 keeps the
  // text with the NUL whole, since a plain literal would end there.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"\x1b[31mred", "\\x1b[31mred", "\"\\x1b[31mred\""},
      {"a\nb\rc\td", "a\\nb\\rc\\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07", "\"nul\\x00bel\\x07\""},
      {"del\x7f", "del\\x7f", "\"del\\x7f\""},
      {"\x1f\x01", "\\x1f\\x01", "\"\\x1f\\x01\""},
      // UTF-8 (bytes of 0x80 and up) stays as it is.
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    LogCapture cap("info", "1");
    corvane::log::warn("t", c.text, {{"v", c.text}});
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_TRUE(line.ends_with(" t: " + c.as_message + " v=" + c.as_value)) << line;
    // Without the cast, bytes of 0x80 and up would be negative where char is signed and would
    // wrongly count as control characters.
    for (char ch : line) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == '\x7f') << line;
  }
}

TEST(LogTest, ColourUnlessNoColorIsNonEmpty) {
  // A value that is not UTF-8 counts as unset here too, so colour stays on.
  for (auto [value, coloured] : std::vector<std::pair<const char*, bool>>{{nullptr, true}, {"", true}, {"1", false}, {"\xff", true}}) {
    LogCapture cap("error", value);
    corvane::log::error("corvane::t", "boom");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('\x1b') != std::string::npos, coloured) << (value ? value : "<unset>");
  }
}

TEST(LogTest, CrashLayerSeesOnlyWhatTheFilterPassed) {
  LogCapture cap("info", "1");
  emit_all_levels("corvane::t");
  std::vector<Level> levels;
  for (const auto& ev : cap.events()) levels.push_back(ev.level);
  EXPECT_EQ(levels, (std::vector<Level>{Level::Error, Level::Warn, Level::Info}));
}
