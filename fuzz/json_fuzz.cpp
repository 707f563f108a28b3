// The JSON reader on arbitrary bytes, in both of its uses: a body read as
// text (errors with positions) and a command argument read from the parsed
// tree. Whatever reads must survive the writers: compact and pretty output
// read back to the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "json.hpp"
#include "record.hpp"
#include "text.hpp"

namespace json = corvane::json;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "json fuzz: %s\n", what);
  std::abort();
}

bool same_number(const json::Number& a, const json::Number& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case json::Number::Type::U64: return a.u == b.u;
    case json::Number::Type::I64: return a.i == b.i;
    case json::Number::Type::F64: return a.f == b.f && std::signbit(a.f) == std::signbit(b.f);
  }
  return false;
}

// Structure and content; the offsets differ between two texts by design.
bool same(const json::Value& a, const json::Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return a.boolean == b.boolean;
    case json::Kind::Number: return same_number(a.number, b.number);
    case json::Kind::String: return a.string == b.string;
    case json::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i])) return false;
      return true;
    case json::Kind::Object:
      if (a.members.size() != b.members.size()) return false;
      for (std::size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].key != b.members[i].key || !same(a.members[i].value, b.members[i].value)) return false;
      return true;
  }
  return false;
}

// Offsets lie inside the text and nest.
void check_offsets(const json::Value& v, std::size_t lo, std::size_t hi) {
  if (v.start < lo || v.end > hi || v.start >= v.end) fault("value offsets outside their container");
  for (const auto& item : v.items) check_offsets(item, v.start, v.end);
  for (const auto& m : v.members) {
    if (m.key_end <= v.start || m.key_end > m.value.start) fault("key end not before its value");
    check_offsets(m.value, v.start, v.end);
  }
}

void check_strings(const json::Value& v) {
  if (v.is_string() && !corvane::text::valid_utf8(v.string)) fault("string read is not UTF-8");
  for (const auto& item : v.items) check_strings(item);
  for (const auto& m : v.members) {
    if (!corvane::text::valid_utf8(m.key)) fault("key read is not UTF-8");
    check_strings(m.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = json::parse(text);
  // A body read into a json::Value member goes through the record reader's
  // own path; it must agree with parse() on what it accepts.
  auto body = json::read_body<json::Value>(text);
  if (parsed.has_value() != body.has_value()) fault("parse and read_body disagree");

  if (!parsed) {
    const std::string& msg = parsed.error().message;
    if (msg.find(" at line ") == std::string::npos) fault("body error without a position");
    return 0;
  }
  if (!same(*parsed, *body)) fault("parse and read_body read different values");
  check_offsets(*parsed, 0, text.size());
  check_strings(*parsed);
  (void)json::describe(*parsed);

  // Arguments: the tree as the bridge hands it on.
  auto arg = json::read_value<json::Value>(*parsed);
  if (!arg || !same(*arg, *parsed)) fault("read_value changed an argument");

  const std::string compact = json::write(*parsed);
  auto again = json::parse(compact);
  if (!again) fault("compact output does not read back");
  if (!same(*again, *parsed)) fault("compact output reads back different");
  if (json::write(*again) != compact) fault("compact output not stable");

  const std::string pretty = json::write_pretty(*parsed);
  auto again_pretty = json::parse(pretty);
  if (!again_pretty) fault("pretty output does not read back");
  if (!same(*again_pretty, *parsed)) fault("pretty output reads back different");

  json::Value copy = *parsed;
  json::clear_offsets(copy);
  if (json::write(copy) != compact) fault("offsets changed the output");
  return 0;
}
