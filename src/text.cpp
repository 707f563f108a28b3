/*
 * Walks UTF-8 text to check, repair, cut, split and describe it. White-space work goes through
 * each_code_point, an ICU-based walker that drives trim and split_words; validity checks and lossy
 * decoding share the hand-written utf8_sequence, while utf8_problem applies the same byte ranges
 * to word an error. The views that trim and split_words return point into the caller's text, so
 * that text must outlive them.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace corvane::text {
namespace {

// Calls fn(start, end, is_space) for each code point; an ill-formed byte is
// its own non-space unit.
template <typename Fn>
void each_code_point(std::string_view s, Fn&& fn) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  // ICU's macros index with signed 32-bit offsets, so a longer view is walked only up to that
  // limit.
  const auto length =
      static_cast<std::int32_t>(std::min<std::size_t>(s.size(), std::numeric_limits<std::int32_t>::max()));
  for (std::int32_t i = 0; i < length;) {
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(p, i, length, c);
    // U8_NEXT moves i past the unit and sets c negative when it is ill-formed, so the sign is
    // tested before ICU is asked about c.
    fn(static_cast<std::size_t>(start), static_cast<std::size_t>(i), c >= 0 && u_isUWhiteSpace(c));
  }
}

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// Remembers where the first non-space unit starts and where the last one ends: with two blanks
// before "a b" and one after it, these are 2 and 5. Blank text gives an empty view.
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

// `word` holds the start of the run being read, or npos between runs, so repeated blanks add no
// empty words.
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

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start one. `max_prefix` receives how many bytes form the
// longest prefix that could still have become valid, so a lossy decoder can
// replace that whole prefix with one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* max_prefix) {
  std::size_t scratch = 0;
  if (max_prefix == nullptr) max_prefix = &scratch;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *max_prefix = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  // Only the second byte has special limits: after E0 and F0 they rule out overlong forms, after
  // ED the surrogates, after F4 anything above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // For E2 82 followed by "A" the loop stops at k = 2 with a prefix of 2, so the "A" is left to be
  // read on its own.
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    *max_prefix = k + 1;
  }
  return len;
}

// Invalid sequences become U+FFFD, one per maximal invalid prefix.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t prefix;
    std::size_t n = utf8_sequence(s, i, &prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Most text is ASCII: eight bytes at a time while no high bit is set.
    if (std::uint64_t word; i + 8 <= s.size()) {
      // memcpy reads the word at any alignment, and the mask tests the top bit of each byte, so
      // byte order does not matter.
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "%2541" becomes "%41", because the decoded "%" is not looked at again.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex_digit_value(s[i + 1]), l = hex_digit_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The size of cp picks one to four bytes; U+20AC gives E2 82 AC. Surrogates and values above
// 10FFFF are not checked for, so callers must not pass them.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Expects text that has failed a UTF-8 check; for well-formed text it returns the plain message
// without an index.
std::string utf8_problem(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t good = 0;
    while (good < need && i + 1 + good < text.size()) {
      auto c = static_cast<unsigned char>(text[i + 1 + good]);
      if (c < (good == 0 ? lo : 0x80) || c > (good == 0 ? hi : 0xBF)) break;
      ++good;
    }
    if (need > 0 && good == need) {
      i += 1 + need;
      continue;
    }
    // Good bytes that run up to the end mean the text was cut off: 61 E2 82 is incomplete from
    // index 1, while 61 E2 28 has an invalid sequence of 1 byte from index 1.
    if (need > 0 && i + 1 + good == text.size())
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(1 + good) + " bytes from index " + std::to_string(i);
  }
  return "invalid utf-8";
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < length; ++n) U8_FWD_1(s, i, length);
  return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

std::string cut_utf8_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The text is longer than max_bytes here, so text[end] exists. With 61 E2 82 AC and a limit of
  // 3, end moves back from 3 to 1 and only "a" is kept.
  std::size_t end = max_bytes;
  // Back off to the start of the character that byte `max_bytes` belongs to.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace corvane::text
