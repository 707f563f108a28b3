#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace corvane::text {
namespace {

// Calls fn(start, end, is_space) for each code point; an ill-formed byte is
// its own non-space unit.
template <typename Fn>
void each_code_point(std::string_view s, Fn&& fn) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length =
      static_cast<std::int32_t>(std::min<std::size_t>(s.size(), std::numeric_limits<std::int32_t>::max()));
  for (std::int32_t i = 0; i < length;) {
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(p, i, length, c);
    fn(static_cast<std::size_t>(start), static_cast<std::size_t>(i), c >= 0 && u_isUWhiteSpace(c));
  }
}

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim(std::string_view s) {
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  each_code_point(s, [&](std::size_t start, std::size_t stop, bool space) {
    if (space) return;
    if (begin == std::string_view::npos) begin = start;
    end = stop;
  });
  if (begin == std::string_view::npos) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t word = std::string_view::npos;
  each_code_point(s, [&](std::size_t start, std::size_t, bool space) {
    if (space) {
      if (word != std::string_view::npos) words.push_back(s.substr(word, start - word));
      word = std::string_view::npos;
    } else if (word == std::string_view::npos) {
      word = start;
    }
  });
  if (word != std::string_view::npos) words.push_back(s.substr(word));
  return words;
}

}  // namespace corvane::text
