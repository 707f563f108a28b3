#pragma once
// Unicode white space, as the sign-in, status and title inputs need it: the
// White_Space property, not just ASCII blanks.

#include <string_view>
#include <vector>

namespace corvane::text {

bool is_white_space(char32_t c);

// `s` without leading and trailing white space. Bytes that are not valid
// UTF-8 are not white space and stay.
std::string_view trim(std::string_view s);

// The runs of non-white-space in `s`.
std::vector<std::string_view> split_words(std::string_view s);

}  // namespace corvane::text
