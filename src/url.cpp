/*
 * Reduces an absolute URL to its scheme, host and port, and refuses a missing scheme or an invalid
 * host. parse trims the text, cuts off the scheme and then goes one of three ways: file, another
 * scheme in kSpecial, or anything else. The first two send a host through parse_host, which picks
 * between bracketed IPv6, IPv4 and an IDNA domain. Other schemes keep their host as written after
 * a character check. Failures travel back as failed Results.
 */
#include "url.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "text.hpp"

namespace corvane::url {
namespace {

constexpr std::array<std::string_view, 6> kSpecial{"ftp", "file", "http", "https", "ws", "wss"};

bool is_special(std::string_view scheme) {
  for (auto s : kSpecial)
    if (s == scheme) return true;
  return false;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the opaque-host rule because it runs after percent-decoding: "a%2541" decodes to
// "a%41", and the % still in it gets the host refused.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f; }

// Gives at least one part, so callers may use back(): "" gives one empty part, and "1.2." gives
// "1", "2" and an empty third.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether a host must be an IPv4 address, from its last label alone. It is looser than
// ipv4_number: "a.09" answers true, so parse_host hands it to parse_ipv4, which refuses it instead
// of letting it pass as a domain.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && ascii_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!ascii_hex(c)) return false;
    return true;
  }
  return false;
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // Fails the empty part in "1..2", whereas a bare "0x" loses its prefix below and counts as 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    // A lone "0" never gets here and stays decimal. "010" is 8, and "08" fails because 8 is no
    // octal digit.
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && ascii_hex(c))
      d = text::hex_digit_value(c);
    else if (ascii_digit(c) && (c - '0') < radix)
      d = c - '0';
    else
      return std::nullopt;
    // v is at most 2^40 here, so one more digit cannot overflow 64 bits, and the cap still lies
    // above parse_ipv4's largest limit, 2^32.
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;  // already out of range; stop growing
  }
  return v;
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last number fills all the bytes the earlier ones leave: the limit is 2^32 for one part,
  // 2^24 for two and 256 for four. "127.1" is 127 << 24 plus 1, so 127.0.0.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(address >> 24 & 255), unsigned(address >> 16 & 255),
                unsigned(address >> 8 & 255), unsigned(address & 255));
  return std::string(buf);
}

Result<std::string> parse_ipv6(std::string_view inner) {
  std::string text(inner);
  in6_addr addr{};
  // inet_pton takes the same textual forms (compression, a trailing dotted
  // quad) and nothing the standard refuses that we would need.
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return fail("invalid IPv6 address");
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &addr, buf, sizeof buf) == nullptr) return fail("invalid IPv6 address");
  std::string out = "[";
  out += buf;
  out += "]";
  // The standard serialises every piece in hex, so an embedded IPv4 never
  // keeps its dots.
  if (out.find('.') != std::string::npos) {
    const auto* b = addr.s6_addr;
    char tail[16];
    std::snprintf(tail, sizeof tail, "%x:%x", unsigned(b[12] << 8 | b[13]), unsigned(b[14] << 8 | b[15]));
    out = out.substr(0, out.rfind(':', out.find('.')) + 1) + tail + "]";
  }
  return out;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return fail("IDNA unavailable");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // The first buffer size is a guess. On overflow ICU returns the length it needs, and status must
  // be reset because ICU calls do nothing when handed a failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  uidna_close(idna);
  if (U_FAILURE(status)) return fail("invalid domain");
  // CheckHyphens and VerifyDnsLength are off in the URL Standard.
  constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // Faults in the name itself arrive in info.errors and not in status, so both have to be checked.
  if ((info.errors & ~kIgnored) != 0) return fail("invalid domain");
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return fail("invalid domain");
  return out;
}

Result<void> check_opaque_host(std::string_view host) {
  for (unsigned char c : host)
    if (forbidden_host_char(c)) return fail("invalid host");
  return {};
}

}  // namespace

// The order of steps matters: escapes are decoded and IDNA mapping done before the number test, so
// "%31%32%37.1" and "0X7F.1" both end as 127.0.0.1.
Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return fail("empty host");
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = text::utf8_lossy(text::percent_decode(input));
  std::string ascii = CV_TRY(domain_to_ascii(domain));
  for (unsigned char c : ascii)
    if (forbidden_domain_char(c)) return fail("invalid domain");
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

Result<Parsed> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  // Removal inside the text comes before the scheme is read, so "ht\ttps:" counts as "https:".
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  if (input.empty() || !ascii_alpha(input[0])) return fail("no scheme");
  std::size_t colon = 1;
  while (colon < input.size() &&
         (ascii_alpha(input[colon]) || ascii_digit(input[colon]) || input[colon] == '+' || input[colon] == '-' ||
          input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':') return fail("no scheme");

  Parsed out;
  for (char c : std::string_view(input).substr(0, colon)) out.scheme.push_back(lower(c));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  bool special = is_special(out.scheme);

  if (out.scheme == "file") {
    // Every file URL without a base parses, bar an invalid host.
    bool slash2 = rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\');
    if (slash2) {
      std::string_view after = rest.substr(2);
      std::size_t end = after.find_first_of("/\\?#");
      std::string_view host = after.substr(0, end);
      bool drive = host.size() == 2 && ascii_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
      if (!host.empty() && !drive) {
        auto h = CV_TRY(parse_host(host));
        if (h != "localhost") out.host = h;
      }
    }
    return out;
  }

  std::string_view authority;
  // Any number of slashes or backslashes may follow, even none: "https:example.com" has the host
  // example.com.
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    authority = rest.substr(0, rest.find_first_of("/\\?#"));
  } else if (rest.starts_with("//")) {
    // A backslash does not end the authority here, so it stays in the host and check_opaque_host
    // refuses it.
    rest.remove_prefix(2);
    authority = rest.substr(0, rest.find_first_of("/?#"));
  } else {
    return out;  // an opaque path (mailto:, data:): no host at all
  }

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fail("credentials without a host");
  }
  std::string_view host = authority;
  std::string_view port;
  // Keeps the colons of an IPv6 address from ending the host: "[::1]:8080" splits into "[::1]" and
  // "8080".
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host = authority.substr(0, i);
      port = authority.substr(i + 1);
      break;
    }
  }
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!ascii_digit(c)) return fail("invalid port");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked at each digit, so value cannot overflow however long the port is.
      if (value > 65535) return fail("port out of range");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  if (special) {
    if (host.empty()) return fail("empty host");
    out.host = CV_TRY(parse_host(host));
  } else if (!host.empty()) {
    CV_TRY_VOID(check_opaque_host(host));
    out.host = std::string(host);
  } else if (!port.empty()) {
    return fail("a port without a host");
  } else {
    out.host = std::string();
  }
  return out;
}

}  // namespace corvane::url
