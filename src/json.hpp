#pragma once
// Our own JSON layer. The backend, the pages and state.json need things a
// generic DOM hides: key order as written, duplicate keys kept (so a record
// reader can refuse them), integers kept apart from floats (12.0 is not an
// integer), and byte offsets so a body's reader can say where it stopped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace corvane::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// A number as the source text wrote it. Integers that fit u64 / i64 stay
// integers; anything with a fraction or exponent, or out of 64-bit range,
// is a float.
struct Number {
  enum class Type { U64, I64, F64 };
  Type type = Type::U64;
  std::uint64_t u = 0;  // Type::U64
  std::int64_t i = 0;   // Type::I64 (always negative)
  double f = 0;         // Type::F64
};

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  Number number;
  std::string string;
  std::vector<Value> items;     // Kind::Array
  std::vector<Member> members;  // Kind::Object, in source order, duplicates kept
  // Byte offsets into the parsed text: first byte of the value, and one past
  // its last byte. Zero for values built in code.
  std::size_t start = 0;
  std::size_t end = 0;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  // First member with this key, or nullptr.
  const Value* find(std::string_view key) const;
  // Last member with this key, or nullptr: what a map built from the object
  // would hold, since a later duplicate replaces an earlier one.
  const Value* find_last(std::string_view key) const;

  static Value null();
  static Value from_bool(bool b);
  static Value from_string(std::string s);
  static Value from_u64(std::uint64_t v);
  static Value from_i64(std::int64_t v);
  static Value from_f64(double v);
  // Two overloads, not a default argument: a default `{}` would need Member
  // complete here.
  static Value array();
  static Value array(std::vector<Value> items);
  static Value object();
  Value& set(std::string key, Value v);  // appends a member; returns *this
};

struct Member {
  std::string key;
  Value value;
  // Offset just past the key's closing quote and the blanks after it: where a
  // reader that refuses this key stopped.
  std::size_t key_end = 0;
};

// A 1-based line and the number of bytes consumed on that line, the way a
// streaming reader reports where it stopped.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
Position position_at(std::string_view text, std::size_t offset);
// " at line L column C"
std::string position_suffix(std::string_view text, std::size_t offset);

// Zeroes the offsets of a value and everything in it, for a tree that
// outlives the text it was parsed from.
void clear_offsets(Value& v);

// Parses exactly one JSON value with only blanks (space, tab, CR, LF) around
// it. Errors read like "trailing characters at line 1 column 9".
Result<Value> parse(std::string_view text);

// Describes a value the way mismatch errors name what they found:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

// Shortest text that reads back as the same double, always with a decimal
// point or exponent ("12.0", "1.5", "1e300").
std::string format_float(double f);

// Appends `s` as a JSON string: quote and backslash escaped, control
// characters as \b \t \n \f \r or \u00XX, everything else (non-ASCII and
// the slash included) as itself.
void append_string(std::string& out, std::string_view s);

// Compact (no white space) and two-space pretty forms of a value.
std::string write(const Value& v);
std::string write_pretty(const Value& v);

// Streaming compact writer used by the record writers.
class Writer {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void null();
  void raw(std::string_view json_text);  // an already-written value
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// The text reader shared by parse() and the record readers. It stops where a
// streaming reader would, so that errors carry the same positions.
namespace detail {

// How deep arrays and objects may nest before reading refuses the input.
inline constexpr int kMaxDepth = 128;

struct Cursor {
  std::string_view text;
  std::size_t pos = 0;
  int depth_left = kMaxDepth;

  explicit Cursor(std::string_view t) : text(t) {}

  // Skips blanks and returns the next byte, or -1 at the end.
  int peek_ws();
  // `msg` plus the position: after the bytes consumed so far...
  Error error_here(std::string_view msg) const;
  // ...or with the next byte counted as consumed.
  Error error_peek(std::string_view msg) const;

  // At the opening bracket: refuses too deep nesting, else consumes it.
  Result<void> enter();
  void leave() { ++depth_left; }

  // pos just past the opening quote; consumes through the closing quote.
  Result<std::string> string_body();
  // pos at '-' or a digit.
  Result<Number> number();
  // Expects the rest of a literal (e.g. "ull" after 'n').
  Result<void> ident(std::string_view rest);
  // Skips blanks, then one value of any kind.
  Result<Value> value();
  // Skips blanks, then passes over one value that nobody keeps (a key a
  // record does not know). Only its syntax is checked: strings are not
  // checked for UTF-8, numbers not for range, and nesting is not limited,
  // since nothing is built from it.
  Result<void> skip_value();
  // Between a key and its value.
  Result<void> colon();
  // The next value does not fit `expected`: reads it as far as a streaming
  // reader would and returns the positioned invalid-type error (or the
  // syntax error met on the way).
  Error invalid_type(std::string_view expected);
};

// The quoted form inside "string \"...\"" descriptions: quote, backslash
// and control characters escaped the way a debug print shows them.
std::string quote_found(std::string_view s);
std::string describe_number(const Number& n);

}  // namespace detail

}  // namespace corvane::json
