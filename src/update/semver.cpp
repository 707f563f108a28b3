/*
 * Parses version text strictly into three numbers and a list of pre-release identifiers, and
 * orders two such values. parse_version turns away leading zeros and numbers beyond 64 bits, and
 * compare relies on the missing zeros when it orders numeric identifiers as text.
 */
#include "update/semver.hpp"

#include <algorithm>
#include <charconv>

namespace corvane::update {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t dot = s.find('.');
    // Empty text, or text ending in a dot, yields an empty part, which the callers' checks then
    // reject.
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// A numeric part: digits without a leading zero, within 64 bits.
bool numeric(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  auto bad = [&] { return fail("invalid version `" + std::string(text) + "`"); };
  std::string_view rest = text;
  // The "+" is cut off before the "-" is looked for, because build metadata may itself hold a "-":
  // "1.2.3+a-b" is a release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split_dots(rest.substr(plus + 1)))
      if (!identifier_chars(id)) return bad();
    rest = rest.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  // Only the first "-" splits, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    has_pre = true;
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  Version v;
  if (core.size() != 3 || !numeric(core[0], v.major) || !numeric(core[1], v.minor) || !numeric(core[2], v.patch))
    return bad();
  if (has_pre) {
    for (std::string_view id : split_dots(pre)) {
      std::uint64_t n;
      // The value of n is not used; the call only rejects numeric identifiers such as "01" or ones
      // too large for 64 bits.
      if (!identifier_chars(id) || (all_digits(id) && !numeric(id, n))) return bad();
      v.pre.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    // For "rc.9" and "rc.10" the lengths 1 and 2 decide that 9 is lower; plain text order would
    // put "10" first.
    if (xn && yn) {
      // No leading zeros, so the longer number is the larger one.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  return a.pre.size() <=> b.pre.size();
}

}  // namespace corvane::update
