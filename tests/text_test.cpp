#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Text, TrimTakesUnicodeWhiteSpaceOffBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  away \t", "away"},
      {"\u00A0\u3000focus\u2029", "focus"},          // no-break and ideographic spaces, paragraph separator
      {"\u200Bmeeting", "\u200Bmeeting"},             // zero-width space is not White_Space
      {"a  b", "a  b"},                               // inner blanks stay
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},                              // an ill-formed byte is kept, not trimmed
      {" caf\u00E9 ", "caf\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(corvane::text::trim(c.in)), c.out) << c.in;
}

TEST(Text, SplitWordsAtRunsOfWhiteSpace) {
  using W = std::vector<std::string_view>;
  EXPECT_EQ(corvane::text::split_words("GET /callback?code=x HTTP/1.1"), (W{"GET", "/callback?code=x", "HTTP/1.1"}));
  EXPECT_EQ(corvane::text::split_words("  a\u00A0\u00A0b  "), (W{"a", "b"}));
  EXPECT_EQ(corvane::text::split_words(" \t "), W{});
}

}  // namespace
