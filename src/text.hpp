#pragma once
// Text helpers: UTF-8 checks, decoding and cuts, and Unicode white space as
// the sign-in, status and title inputs need it (the White_Space property, not
// just ASCII blanks). Every UTF-8 rule of the agent lives here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 for ASCII), or
// 0 when the bytes there do not start one. `max_prefix`, when given, receives
// how many bytes form the longest prefix that could still have become valid,
// so a lossy decoder can replace that whole prefix with one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* max_prefix = nullptr);

bool valid_utf8(std::string_view s);

// Invalid sequences become U+FFFD, one per maximal invalid prefix.
std::string utf8_lossy(std::string_view s);

// The value of one hexadecimal digit, -1 for any other character.
int hex_digit_value(char c);

// Every "%XX" with two hexadecimal digits becomes that byte; anything else,
// "+" and a lone "%" included, stays as it is. The result is bytes, not
// necessarily UTF-8.
std::string percent_decode(std::string_view s);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, std::uint32_t cp);

// The first bad byte of `s`, described the way a UTF-8 check reports it:
// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte
// sequence from index I".
std::string utf8_problem(std::string_view s);

// The first `max_chars` code points of `s` (an ill-formed byte counts as one).
std::string first_chars(std::string_view s, std::size_t max_chars);

// At most `max_bytes` bytes of `s`, never cutting a character in two.
std::string cut_utf8_bytes(std::string_view s, std::size_t max_bytes);

bool is_white_space(char32_t c);

// `s` without leading and trailing white space. Bytes that are not valid
// UTF-8 are not white space and stay.
std::string_view trim(std::string_view s);

// The runs of non-white-space in `s`.
std::vector<std::string_view> split_words(std::string_view s);

}  // namespace corvane::text
