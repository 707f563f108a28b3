#include "json.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace corvane::json {

// ---------------------------------------------------------------------------
// Value

const Value* Value::find(std::string_view key) const {
  for (const Member& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

const Value* Value::find_last(std::string_view key) const {
  const Value* found = nullptr;
  for (const Member& m : members)
    if (m.key == key) found = &m.value;
  return found;
}

Value Value::null() { return Value{}; }

Value Value::from_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::from_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.string = std::move(s);
  return v;
}

Value Value::from_u64(std::uint64_t x) {
  Value v;
  v.kind = Kind::Number;
  v.number.type = Number::Type::U64;
  v.number.u = x;
  return v;
}

Value Value::from_i64(std::int64_t x) {
  // Non-negative integers are always kept as unsigned, as the parser does.
  if (x >= 0) return from_u64(static_cast<std::uint64_t>(x));
  Value v;
  v.kind = Kind::Number;
  v.number.type = Number::Type::I64;
  v.number.i = x;
  return v;
}

Value Value::from_f64(double x) {
  Value v;
  v.kind = Kind::Number;
  v.number.type = Number::Type::F64;
  v.number.f = x;
  return v;
}

Value Value::array() { return array(std::vector<Value>{}); }

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}

Value Value::object() {
  Value v;
  v.kind = Kind::Object;
  return v;
}

Value& Value::set(std::string key, Value v) {
  members.push_back(Member{std::move(key), std::move(v), 0});
  return *this;
}

// ---------------------------------------------------------------------------
// Positions

Position position_at(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  Position p = position_at(text, offset);
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// ---------------------------------------------------------------------------
// Numbers and descriptions

std::string format_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";

  // Shortest round-trip digits, then laid out as plain decimal for everyday
  // magnitudes and as d.ddde[-]x otherwise.
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits += ch;
  int exp10 = 0;
  {
    std::string_view es = sci.substr(e + 1);
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |f| < 10^kk
  const int k = kk - length;  // |f| = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace detail {

std::string describe_number(const Number& n) {
  switch (n.type) {
    case Number::Type::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Type::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Type::F64: return "floating point `" + format_float(n.f) + "`";
  }
  return {};
}

std::string quote_found(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto escape_code = [](std::string& out, unsigned cp) {
    out += "\\u{";
    std::string h;
    do {
      h.insert(h.begin(), hex[cp & 0xF]);
      cp >>= 4;
    } while (cp != 0);
    out += h;
    out += '}';
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (ch < 0x20 || ch == 0x7F) {
      escape_code(out, ch);
    } else if (ch == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 control characters are not printable either.
      escape_code(out, static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
  return out;
}

}  // namespace detail

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return detail::describe_number(v.number);
    case Kind::String: return "string " + detail::quote_found(v.string);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Cursor: the text reader

namespace detail {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int Cursor::peek_ws() {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  return pos < text.size() ? static_cast<unsigned char>(text[pos]) : -1;
}

Error Cursor::error_here(std::string_view msg) const {
  return Error(std::string(msg) + position_suffix(text, pos));
}

Error Cursor::error_peek(std::string_view msg) const {
  return Error(std::string(msg) + position_suffix(text, std::min(pos + 1, text.size())));
}

Result<void> Cursor::enter() {
  if (--depth_left <= 0) {
    ++depth_left;
    return fail(error_peek("recursion limit exceeded"));
  }
  ++pos;
  return {};
}

Result<void> Cursor::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos >= text.size()) return fail(error_here("EOF while parsing a value"));
    char c = text[pos++];
    if (c != expected) return fail(error_here("expected ident"));
  }
  return {};
}

Result<std::string> Cursor::string_body() {
  std::string out;
  bool bad_utf8 = false;
  for (;;) {
    // Copy the plain run in one go.
    std::size_t run = pos;
    while (run < text.size()) {
      unsigned char ch = static_cast<unsigned char>(text[run]);
      if (ch == '"' || ch == '\\' || ch < 0x20 || ch >= 0x80) break;
      ++run;
    }
    out.append(text.substr(pos, run - pos));
    pos = run;
    if (pos >= text.size()) return fail(error_here("EOF while parsing a string"));
    unsigned char ch = static_cast<unsigned char>(text[pos]);
    if (ch == '"') {
      ++pos;
      // The text is judged as UTF-8 once it is complete, so the error
      // names the end of the string, not the bad byte.
      if (bad_utf8) return fail(error_here("invalid unicode code point"));
      return out;
    }
    if (ch < 0x20) {
      ++pos;
      return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (ch >= 0x80) {
      std::size_t len = text::utf8_sequence(text, pos);
      if (len == 0) {
        bad_utf8 = true;
        len = 1;
      }
      out.append(text.substr(pos, len));
      pos += len;
      continue;
    }
    // A backslash escape.
    ++pos;
    if (pos >= text.size()) return fail(error_here("EOF while parsing a string"));
    char esc = text[pos++];
    switch (esc) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // The four digits are taken as a group before they are judged.
        auto hex4 = [&]() -> Result<std::uint32_t> {
          if (text.size() - pos < 4) {
            pos = text.size();
            return fail(error_here("EOF while parsing a string"));
          }
          std::uint32_t v = 0;
          bool ok = true;
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(text[pos++]);
            ok = ok && h >= 0;
            v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
          }
          if (!ok) return fail(error_here("invalid escape"));
          return v;
        };
        std::uint32_t cp = CV_TRY(hex4());
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Only a low surrogate escape may follow; together they name one
          // character outside the basic plane.
          if (pos >= text.size()) return fail(error_here("EOF while parsing a string"));
          if (text[pos] != '\\') {
            ++pos;
            return fail(error_here("unexpected end of hex escape"));
          }
          ++pos;
          if (pos >= text.size()) return fail(error_here("EOF while parsing a string"));
          if (text[pos] != 'u') {
            ++pos;
            return fail(error_here("unexpected end of hex escape"));
          }
          ++pos;
          std::uint32_t low = CV_TRY(hex4());
          if (low < 0xDC00 || low > 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, cp);
        break;
      }
      default:
        return fail(error_here("invalid escape"));
    }
  }
}

Result<Number> Cursor::number() {
  const std::size_t start = pos;
  bool negative = false;
  if (text[pos] == '-') {
    negative = true;
    ++pos;
  }
  if (pos >= text.size()) return fail(error_here("invalid number"));
  if (text[pos] == '0') {
    ++pos;
    if (pos < text.size() && is_digit(text[pos])) return fail(error_peek("invalid number"));
  } else if (is_digit(text[pos])) {
    while (pos < text.size() && is_digit(text[pos])) ++pos;
  } else {
    ++pos;
    return fail(error_here("invalid number"));
  }
  const std::size_t int_end = pos;
  bool is_float = false;
  if (pos < text.size() && text[pos] == '.') {
    is_float = true;
    ++pos;
    if (pos >= text.size() || !is_digit(text[pos])) return fail(error_peek("invalid number"));
    while (pos < text.size() && is_digit(text[pos])) ++pos;
  }
  const std::size_t frac_end = pos;
  long exp_value = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    is_float = true;
    ++pos;
    bool exp_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) exp_negative = text[pos++] == '-';
    if (pos >= text.size() || !is_digit(text[pos])) return fail(error_peek("invalid number"));
    while (pos < text.size() && is_digit(text[pos])) {
      if (exp_value < 100000) exp_value = exp_value * 10 + (text[pos] - '0');
      ++pos;
    }
    if (exp_negative) exp_value = -exp_value;
  }

  Number n;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t i = start + (negative ? 1 : 0); i < int_end; ++i) {
      unsigned d = static_cast<unsigned>(text[i] - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        n.type = Number::Type::U64;
        n.u = magnitude;
        return n;
      }
      constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
      if (magnitude == 0) {
        // "-0" is not an integer any 64-bit type can hold apart from 0.
        n.type = Number::Type::F64;
        n.f = -0.0;
        return n;
      }
      if (magnitude <= min_magnitude) {
        n.type = Number::Type::I64;
        n.i = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
        return n;
      }
    }
  }
  double f = 0;
  auto res = std::from_chars(text.data() + start, text.data() + pos, f, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as zero.
    long magnitude = -1;
    std::size_t digits_start = start + (negative ? 1 : 0);
    std::size_t first_nonzero = std::string_view::npos;
    long index = 0;  // position of the digit relative to the decimal point
    long int_digits = static_cast<long>(int_end - digits_start);
    for (std::size_t i = digits_start; i < frac_end; ++i) {
      if (text[i] == '.') continue;
      if (text[i] != '0') {
        first_nonzero = i;
        break;
      }
      ++index;
    }
    if (first_nonzero != std::string_view::npos) magnitude = int_digits - index - 1 + exp_value;
    if (magnitude >= 0) return fail(error_here("number out of range"));
    f = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return fail(error_here("invalid number"));
  }
  n.type = Number::Type::F64;
  n.f = f;
  return n;
}

Result<void> Cursor::colon() {
  int p = peek_ws();
  if (p == ':') {
    ++pos;
    return {};
  }
  if (p == -1) return fail(error_peek("EOF while parsing an object"));
  return fail(error_peek("expected `:`"));
}

Result<Value> Cursor::value() {
  int p = peek_ws();
  Value v;
  v.start = pos;
  switch (p) {
    case -1:
      return fail(error_peek("EOF while parsing a value"));
    case 'n':
      ++pos;
      CV_TRY_VOID(ident("ull"));
      v.kind = Kind::Null;
      break;
    case 't':
      ++pos;
      CV_TRY_VOID(ident("rue"));
      v.kind = Kind::Bool;
      v.boolean = true;
      break;
    case 'f':
      ++pos;
      CV_TRY_VOID(ident("alse"));
      v.kind = Kind::Bool;
      break;
    case '"':
      ++pos;
      v.kind = Kind::String;
      v.string = CV_TRY(string_body());
      break;
    case '[': {
      CV_TRY_VOID(enter());
      v.kind = Kind::Array;
      Result<void> r = [&]() -> Result<void> {
        for (bool first = true;; first = false) {
          int q = peek_ws();
          if (q == ']') return {};
          if (!first) {
            if (q == ',') {
              ++pos;
              q = peek_ws();
            } else if (q == -1) {
              return fail(error_peek("EOF while parsing a list"));
            } else {
              return fail(error_peek("expected `,` or `]`"));
            }
            if (q == ']') return fail(error_peek("trailing comma"));
          }
          if (q == -1) return fail(error_peek(first ? "EOF while parsing a list" : "EOF while parsing a value"));
          v.items.push_back(CV_TRY(value()));
        }
      }();
      leave();
      CV_TRY_VOID(std::move(r));
      ++pos;
      break;
    }
    case '{': {
      CV_TRY_VOID(enter());
      v.kind = Kind::Object;
      Result<void> r = [&]() -> Result<void> {
        for (bool first = true;; first = false) {
          int q = peek_ws();
          if (q == '}') return {};
          if (!first) {
            if (q == ',') {
              ++pos;
              q = peek_ws();
            } else if (q == -1) {
              return fail(error_peek("EOF while parsing an object"));
            } else {
              return fail(error_peek("expected `,` or `}`"));
            }
          } else if (q == -1) {
            return fail(error_peek("EOF while parsing an object"));
          }
          if (q != '"') {
            if (q == '}') return fail(error_peek("trailing comma"));
            if (q == -1) return fail(error_peek("EOF while parsing a value"));
            return fail(error_peek("key must be a string"));
          }
          ++pos;
          Member m;
          m.key = CV_TRY(string_body());
          peek_ws();
          m.key_end = pos;
          CV_TRY_VOID(colon());
          m.value = CV_TRY(value());
          v.members.push_back(std::move(m));
        }
      }();
      leave();
      CV_TRY_VOID(std::move(r));
      ++pos;
      break;
    }
    default:
      if (p == '-' || is_digit(p)) {
        v.kind = Kind::Number;
        v.number = CV_TRY(number());
        break;
      }
      return fail(error_peek("expected value"));
  }
  v.end = pos;
  return v;
}

namespace {

// The rest of a string nobody keeps, after its opening quote.
Result<void> skip_string(Cursor& c) {
  const std::string_view text = c.text;
  for (;;) {
    while (c.pos < text.size()) {
      unsigned char ch = static_cast<unsigned char>(text[c.pos]);
      if (ch == '"' || ch == '\\' || ch < 0x20) break;
      ++c.pos;
    }
    if (c.pos >= text.size()) return fail(c.error_here("EOF while parsing a string"));
    char ch = text[c.pos];
    if (ch == '"') {
      ++c.pos;
      return {};
    }
    if (ch != '\\') return fail(c.error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    ++c.pos;
    if (c.pos >= text.size()) return fail(c.error_here("EOF while parsing a string"));
    char esc = text[c.pos++];
    switch (esc) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        // Any four hex digits will do: whether they make a character is not
        // asked of a value that is thrown away.
        if (text.size() - c.pos < 4) {
          c.pos = text.size();
          return fail(c.error_here("EOF while parsing a string"));
        }
        bool ok = true;
        for (int k = 0; k < 4; ++k) ok = hex_value(text[c.pos++]) >= 0 && ok;
        if (!ok) return fail(c.error_here("invalid escape"));
        break;
      }
      default:
        return fail(c.error_here("invalid escape"));
    }
  }
}

// The rest of a number nobody keeps, at '-' or a digit. Its syntax counts,
// its size does not.
Result<void> skip_number(Cursor& c) {
  const std::string_view text = c.text;
  auto at = [&](std::size_t i) -> int { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  if (at(c.pos) == '-') ++c.pos;
  int first = at(c.pos);
  if (c.pos < text.size()) ++c.pos;
  if (first == '0') {
    if (is_digit(at(c.pos))) return fail(c.error_peek("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(at(c.pos))) ++c.pos;
  } else {
    return fail(c.error_here("invalid number"));
  }
  if (at(c.pos) == '.') {
    ++c.pos;
    if (!is_digit(at(c.pos))) return fail(c.error_peek("invalid number"));
    while (is_digit(at(c.pos))) ++c.pos;
  }
  if (at(c.pos) == 'e' || at(c.pos) == 'E') {
    ++c.pos;
    if (at(c.pos) == '+' || at(c.pos) == '-') ++c.pos;
    int d = at(c.pos);
    if (c.pos < text.size()) ++c.pos;
    if (!is_digit(d)) return fail(c.error_here("invalid number"));
    while (is_digit(at(c.pos))) ++c.pos;
  }
  return {};
}

}  // namespace

Result<void> Cursor::skip_value() {
  // Open containers, innermost last; kept on the heap rather than the call
  // stack, so no input nests deep enough to exhaust it.
  std::string open;
  for (;;) {
    // One value.
    int p = peek_ws();
    switch (p) {
      case -1: return fail(error_peek("EOF while parsing a value"));
      case 'n': ++pos; CV_TRY_VOID(ident("ull")); break;
      case 't': ++pos; CV_TRY_VOID(ident("rue")); break;
      case 'f': ++pos; CV_TRY_VOID(ident("alse")); break;
      case '"': ++pos; CV_TRY_VOID(skip_string(*this)); break;
      case '[':
      case '{':
        ++pos;
        open.push_back(static_cast<char>(p));
        break;
      default:
        if (p == '-' || is_digit(p)) {
          CV_TRY_VOID(skip_number(*this));
          break;
        }
        return fail(error_peek("expected value"));
    }
    // What may follow it: the end of containers, a comma, or (just after an
    // opening bracket) the first element.
    bool just_opened = (p == '[' || p == '{');
    for (;;) {
      if (open.empty()) return {};
      char frame = open.back();
      int q = peek_ws();
      if (q == ',' && !just_opened) {
        ++pos;
        break;
      }
      if ((q == ']' && frame == '[') || (q == '}' && frame == '{')) {
        ++pos;
        open.pop_back();
        just_opened = false;
        continue;
      }
      if (q == -1) return fail(error_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      if (!just_opened)
        return fail(error_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      break;
    }
    if (open.back() == '{') {
      int q = peek_ws();
      if (q == -1) return fail(error_peek("EOF while parsing an object"));
      if (q != '"') return fail(error_peek("key must be a string"));
      ++pos;
      CV_TRY_VOID(skip_string(*this));
      CV_TRY_VOID(colon());
    }
  }
}

Error Cursor::invalid_type(std::string_view expected) {
  int p = peek_ws();
  std::string found;
  switch (p) {
    case -1:
      return error_peek("EOF while parsing a value");
    case 'n':
      ++pos;
      if (auto r = ident("ull"); !r) return r.error();
      found = "null";
      break;
    case 't':
      ++pos;
      if (auto r = ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++pos;
      if (auto r = ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '"': {
      ++pos;
      auto s = string_body();
      if (!s) return s.error();
      found = "string " + quote_found(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (p == '-' || is_digit(p)) {
        auto n = number();
        if (!n) return n.error();
        found = describe_number(*n);
        break;
      }
      return error_peek("expected value");
  }
  return error_here("invalid type: " + found + ", expected " + std::string(expected));
}

}  // namespace detail

void clear_offsets(Value& v) {
  v.start = v.end = 0;
  for (Value& item : v.items) clear_offsets(item);
  for (Member& m : v.members) {
    m.key_end = 0;
    clear_offsets(m.value);
  }
}

Result<Value> parse(std::string_view text) {
  detail::Cursor c(text);
  Value v = CV_TRY(c.value());
  if (c.peek_ws() != -1) return fail(c.error_peek("trailing characters"));
  return v;
}

// ---------------------------------------------------------------------------
// Writing

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (ch) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default:
        if (ch >= 0x20) continue;
    }
    out.append(s.substr(run, i - run));
    run = i + 1;
    if (esc != nullptr) {
      out += esc;
    } else {
      out += "\\u00";
      out += hex[ch >> 4];
      out += hex[ch & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

namespace {

void append_number(std::string& out, const Number& n) {
  switch (n.type) {
    case Number::Type::U64: out += std::to_string(n.u); break;
    case Number::Type::I64: out += std::to_string(n.i); break;
    case Number::Type::F64: out += std::isfinite(n.f) ? format_float(n.f) : "null"; break;
  }
}

void write_to(std::string& out, const Value& v, int indent, bool pretty) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Kind::Number: append_number(out, v.number); break;
    case Kind::String: append_string(out, v.string); break;
    case Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        if (pretty) newline(indent + 1);
        write_to(out, v.items[i], indent + 1, pretty);
      }
      if (pretty && !v.items.empty()) newline(indent);
      out += ']';
      break;
    case Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        if (pretty) newline(indent + 1);
        append_string(out, v.members[i].key);
        out += pretty ? ": " : ":";
        write_to(out, v.members[i].value, indent + 1, pretty);
      }
      if (pretty && !v.members.empty()) newline(indent);
      out += '}';
      break;
  }
}

}  // namespace

std::string write(const Value& v) {
  std::string out;
  write_to(out, v, 0, false);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  write_to(out, v, 0, true);
  return out;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}

void Writer::end_object() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
}

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += ':';
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::f64(double v) {
  before_value();
  // JSON has no NaN or infinity.
  out_ += std::isfinite(v) ? format_float(v) : "null";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

}  // namespace corvane::json

