// The JSON layer's own behaviour: what the parser accepts and where it says
// it stopped, how values are described in mismatch errors, and the exact
// bytes the writers produce.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace {

using corvane::json::Kind;
using corvane::json::Number;
using corvane::json::Value;
namespace json = corvane::json;

// Gives the error tests one string to compare for either outcome. If the parser accepts the text,
// the result is "parsed: " plus its compact form, so a case that expected an error fails with a
// readable value, and error() is not called on a successful result.
std::string parse_error(std::string_view text) {
  auto v = json::parse(text);
  if (v) return "parsed: " + json::write(*v);
  return v.error().message;
}

// The name serves just to label a failure. The error is compared whole, position suffix included,
// so changing either a message or the point where reading stops breaks the case.
struct SyntaxCase {
  std::string name;
  std::string text;
  std::string error;
};

TEST(JsonParse, SyntaxErrorsNameWhereReadingStopped) {
  const std::vector<SyntaxCase> cases = {
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"blanks only", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"not a value", "x", "expected value at line 1 column 1"},
      {"text after the value", R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"second value", "1 2", "trailing characters at line 1 column 3"},
      {"text on a later line", "[1]\n\n  ]", "trailing characters at line 3 column 3"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"bare minus", "-", "invalid number at line 1 column 1"},
      {"minus then letter", "-a", "invalid number at line 1 column 2"},
      {"point without digits", "1.", "invalid number at line 1 column 2"},
      {"exponent without digits", "1e+", "invalid number at line 1 column 3"},
      {"float too large", "1e400", "number out of range at line 1 column 5"},
      {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
      {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"open array", "[", "EOF while parsing a list at line 1 column 1"},
      {"open array after value", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"missing comma in object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"open object after value", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"open string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"unknown escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"bad hex escape", R"("\u12g4")", "invalid escape at line 1 column 7"},
      {"short hex escape", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"high surrogate alone", R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {"high surrogate then other escape", R"("\ud800\u0041")",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"low surrogate alone", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"raw control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed in string", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // A string is judged as UTF-8 once complete: the error names its end.
      {"invalid UTF-8 byte", "\"a\xff\"", "invalid unicode code point at line 1 column 4"},
      {"overlong UTF-8", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"UTF-8 encoded surrogate", "\"\xed\xa0\x80\" ", "invalid unicode code point at line 1 column 5"},
      {"bad byte, then an escape", "[\"\xff\\n\"]", "invalid unicode code point at line 1 column 6"},
      {"truncated literal", "tru", "EOF while parsing a value at line 1 column 3"},
      {"wrong literal", "nulx", "expected ident at line 1 column 4"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.name;
}

TEST(JsonParse, NestingIsLimitedSoHostileInputCannotExhaustTheStack) {
  // Pins both sides of the limit: 127 nested arrays parse, and the 128th opening bracket is
  // refused at its own column.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // Objects meet the same limit. Each repeat is 5 bytes, so the 128th brace is byte 127 * 5 + 1 =
  // 636. Reporting that column shows the parser gave up there, although the input is a million
  // bytes long and never closed.
  std::string hostile;
  for (int i = 0; i < 200000; ++i) hostile += "{\"a\":";
  EXPECT_EQ(parse_error(hostile), "recursion limit exceeded at line 1 column 636");
}

// Expected result for one number. The type selects which of u, i and f is compared; the other two
// are filled with 0 and ignored.
struct NumberCase {
  std::string text;
  Number::Type type;
  std::uint64_t u;
  std::int64_t i;
  double f;
};

TEST(JsonParse, IntegersStayIntegersOnlyWhenTheyFit64Bits) {
  using T = Number::Type;
  // The pairs sit on the edges of the integer ranges: 18446744073709551615 is the largest unsigned
  // value, and one more becomes a double. Below the signed minimum the same happens, with rounding
  // to -2^63. A point or exponent makes a float even when the value is whole, as in 12.0 or 1e3.
  // Underflow is accepted as 0.0 (1e-400), whereas overflow (1e400) is a syntax error in the table
  // above.
  const std::vector<NumberCase> cases = {
      {"0", T::U64, 0, 0, 0},
      {"4294967296", T::U64, 4294967296u, 0, 0},
      {"18446744073709551615", T::U64, 18446744073709551615u, 0, 0},
      {"18446744073709551616", T::F64, 0, 0, 18446744073709551616.0},
      {"-1", T::I64, 0, -1, 0},
      {"-9223372036854775808", T::I64, 0, INT64_MIN, 0},
      {"-9223372036854775809", T::F64, 0, 0, -9223372036854775808.0},
      {"12.0", T::F64, 0, 0, 12.0},
      {"1e3", T::F64, 0, 0, 1000.0},
      {"1E+3", T::F64, 0, 0, 1000.0},
      {"-2.5e-3", T::F64, 0, 0, -0.0025},
      {"1e-400", T::F64, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // Must be an ASSERT: the lines below dereference v, which holds no value after a failed parse.
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    ASSERT_EQ(v->kind, Kind::Number) << c.text;
    EXPECT_EQ(v->number.type, c.type) << c.text;
    if (c.type == T::U64) {
      EXPECT_EQ(v->number.u, c.u) << c.text;
    } else if (c.type == T::I64) {
      EXPECT_EQ(v->number.i, c.i) << c.text;
    } else {
      // Exact equality is intended, because the parser has to yield the same double the compiler
      // does for the literal.
      EXPECT_EQ(v->number.f, c.f) << c.text;
    }
  }
  // Minus zero is a float, not the integer 0.
  auto mz = json::parse("-0");
  ASSERT_TRUE(mz);
  EXPECT_EQ(mz->number.type, T::F64);
  // The sign bit has to be tested directly, since -0.0 == 0.0 is true and a plain comparison would
  // miss a lost sign.
  EXPECT_TRUE(std::signbit(mz->number.f));
}

TEST(JsonParse, StringsAreUnescapedToUtf8) {
  // The NUL case needs an explicit length, as a string built from the bare literal would be empty.
  // The surrogate pair combines to 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which takes four
  // bytes in UTF-8. Text that is already UTF-8 comes through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00C9")", "\xc3\xa9\xc3\x89"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  for (const auto& [text, want] : cases) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message;
    EXPECT_EQ(v->string, want) << text;
  }
}

TEST(JsonParse, KeepsKeyOrderDuplicatesAndOffsets) {
  const std::string text = R"( {"b" : [1, 2], "a":true, "b":null} )";
  auto v = json::parse(text);
  ASSERT_TRUE(v) << v.error().message;
  // Offsets are bytes into the parsed text, with end exclusive. The blank on either side of the
  // object is left out, so the range runs from 1 to size - 1.
  EXPECT_EQ(v->start, 1u);
  EXPECT_EQ(v->end, text.size() - 1);
  // Duplicate keys are kept as separate members in source order, giving three here. The ASSERT
  // guards the indexing that follows.
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->members[2].key, "b");
  // Just past `"b"` and the blank after it.
  EXPECT_EQ(v->members[0].key_end, 6u);
  const Value& arr = v->members[0].value;
  EXPECT_EQ(text.substr(arr.start, arr.end - arr.start), "[1, 2]");
  // find() answers the first occurrence.
  ASSERT_NE(v->find("b"), nullptr);
  // The later "b" is null, so finding an array proves the first one was returned.
  EXPECT_TRUE(v->find("b")->is_array());
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(JsonPosition, CountsBytesConsumedOnTheCurrentLine) {
  const std::string text = "ab\ncd\n";
  EXPECT_EQ(json::position_suffix(text, 0), " at line 1 column 0");
  EXPECT_EQ(json::position_suffix(text, 2), " at line 1 column 2");
  EXPECT_EQ(json::position_suffix(text, 3), " at line 2 column 0");
  EXPECT_EQ(json::position_suffix(text, 5), " at line 2 column 2");
  EXPECT_EQ(json::position_suffix(text, 99), " at line 3 column 0");
}

TEST(JsonDescribe, NamesFoundValuesTheWayMismatchErrorsDo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"12.0", "floating point `12.0`"},
      {"-0", "floating point `-0.0`"},
      {"1e3", "floating point `1000.0`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {R"("x")", R"(string "x")"},
      {R"("a\"b\\c\nd\te\u0001")", R"(string "a\"b\\c\nd\te\u{1}")"},
      {"\"caf\xc3\xa9\"", "string \"caf\xc3\xa9\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, want] : cases) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(json::describe(*v), want) << text;
  }
}

TEST(JsonFloat, ShortestTextWithDecimalPointOrExponent) {
  // Whole values keep ".0" because the parser would read a bare 12 back as an integer. The cases
  // bracket the switch to exponent form: 1e15 is written out but 1e16 is not, and 0.00001 is
  // written out but 0.000001 becomes 1e-6.
  const std::vector<std::pair<double, std::string>> cases = {
      {12.0, "12.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {3600.5, "3600.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e300, "1e300"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-9223372036854775808.0, "-9.223372036854776e18"},
      {123.456, "123.456"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(json::format_float(value), want) << want;
}

TEST(JsonWrite, StringsEscapeOnlyQuoteBackslashAndControls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"\b\t\f\r", R"("\b\t\f\r")"},
      {"\x01", R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b", R"("a/b")"},
      {"Revis\xc3\xa3o \xc3\xa7\xc3\xa0", "\"Revis\xc3\xa3o \xc3\xa7\xc3\xa0\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& [text, want] : cases) {
    // A fresh buffer per case, because append_string adds to its argument; the surrounding quotes
    // are part of what it adds.
    std::string out;
    json::append_string(out, text);
    EXPECT_EQ(out, want);
  }
}

TEST(JsonWrite, CompactAndPrettyForms) {
  auto v = json::parse(R"( { "a" : [ 1 , -2 , 2.5 , "x" ] , "b" : { } , "c" : [ ] , "d" : { "e" : null } } )");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v), R"({"a":[1,-2,2.5,"x"],"b":{},"c":[],"d":{"e":null}})");
  // Pretty output indents by two spaces per level, keeps empty containers on one line even when
  // nested, and ends without a line feed.
  EXPECT_EQ(json::write_pretty(*v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::write_pretty(Value::array()), "[]");
  EXPECT_EQ(json::write_pretty(Value::object()), "{}");
  EXPECT_EQ(json::write_pretty(Value::from_string("a\"")), R"("a\"")");
}

TEST(JsonWrite, BuiltValuesWriteLikeParsedOnes) {
  Value v = Value::object();
  // Members are written in the order they were set. NaN has no JSON form and comes out as null,
  // while 12.0 keeps its point and stays a float when read again.
  v.set("n", Value::from_i64(5))
      .set("m", Value::from_i64(-7))
      .set("big", Value::from_u64(18446744073709551615u))
      .set("f", Value::from_f64(12.0))
      .set("nan", Value::from_f64(NAN))
      .set("list", Value::array({Value::from_bool(true), Value::null()}));
  EXPECT_EQ(json::write(v), R"({"n":5,"m":-7,"big":18446744073709551615,"f":12.0,"nan":null,"list":[true,null]})");
  // A non-negative signed integer is the same value as the unsigned one.
  EXPECT_EQ(v.members[0].value.number.type, Number::Type::U64);
}

TEST(JsonWriter, StreamsCommasAndKeysInOrder) {
  // The caller supplies no commas or colons; the writer inserts them from the order of calls.
  // Within an object each value must be preceded by its key, and every begin needs its matching
  // end before the text is complete.
  json::Writer w;
  w.begin_object();
  w.key("a");
  w.u64(1);
  w.key("b");
  w.begin_array();
  w.string("x");
  w.i64(-2);
  w.begin_object();
  w.end_object();
  // Text given to raw goes in verbatim but still counts as one array element, so it gets a
  // separating comma after the empty object.
  w.raw(R"({"k":[1]})");
  w.end_array();
  w.key("c");
  w.null();
  w.key("d");
  w.boolean(false);
  w.key("e");
  w.f64(0.5);
  w.end_object();
  EXPECT_EQ(w.str(), R"({"a":1,"b":["x",-2,{},{"k":[1]}],"c":null,"d":false,"e":0.5})");
}

}  // namespace
