// The rules every record shares, on small records made for the test: reading
// from a body (with positions) and from a parsed argument (without), the
// array form, optional and defaulted keys, integer widths, and writing.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record.hpp"

namespace {

// Mixes plain members with one optional, so the tables can tell a missing required key from an
// absent optional one. Member order here matches the order in its Record, which is the order the
// array form uses: ["a",5,null,"t"] fills token, expires_in, refresh and team.
struct Session {
  std::string token;
  // The 0 only keeps a fresh Session initialized. It is no JSON default: the key is registered
  // with field(), so a body without it is refused as a missing field.
  std::uint64_t expires_in = 0;
  std::optional<std::string> refresh;
  std::string team;
};

// Defaults at the end and in the middle of the array form.
struct Prefs {
  std::string id;
  std::optional<std::string> note;
  // The registration passes only the key and the member pointer, so this initializer is where the
  // default comes from. Changing 7 changes the expected texts of the Prefs rows, such as the one
  // for ["x",null].
  std::uint32_t count = 7;
  std::string locale = "en";
};

// The defaulted member stands before the required one. Reading [] therefore fills a from its
// default and then finds nothing for b, which gives "invalid length 1" although the array held no
// element.
struct Middle {
  std::uint32_t a = 3;
  std::string b;
};

// Small enough to nest: Report holds it both in a list and as an optional. As with Session, the
// initializer of count does not make the key optional, and {"name":"a"} fails with a missing
// `count`.
struct Row {
  std::string name;
  std::uint32_t count = 0;
};

// Gathers the member kinds that the nesting and writing tests need: text, optionals, a list of
// records, an optional record, a raw JSON value, a boolean, a signed integer and a double.
struct Report {
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::uint32_t> score;
  std::vector<Row> rows;
  std::optional<Row> best;
  // Holds whatever JSON stands under the key, without a fixed shape, so nested objects and nulls
  // come through reading and writing unchanged.
  corvane::json::Value extra;
  bool done = false;
  std::int64_t delta = 0;
  double ratio = 0;
};

// Both members are optional and start absent, so PageView{} shows in one line of output how the
// type's policy and a field's override differ.
struct PageView {
  std::optional<std::string> label;
  std::optional<std::string> hint;
};

// Exists for the wording of the length error, which must say "1 element" for a single field and
// "elements" otherwise.
struct Single {
  std::string only;
};

// One member for each integer type under test, so that a range error can be checked inside a body,
// at the position of the offending field.
struct Widths {
  std::uint32_t small = 0;
  std::uint64_t big = 0;
  std::int64_t wide = 0;
};

}  // namespace

// The specializations stand between two unnamed namespace blocks because a member of corvane::json
// can be specialized only from a namespace that encloses it. The global one does and an unnamed
// one does not. The record types stay local to this test and are still visible here.
template <>
struct corvane::json::Record<Session> {
  // Error texts quote this name, as in "expected struct Session", so renaming it breaks the
  // expected outcomes.
  static constexpr std::string_view name = "Session";
  // With Null, an empty refresh is written as "refresh":null. This is why successful Session rows
  // show the key even when the input left it out.
  static constexpr Absent absent = Absent::Null;
  // The order of this tuple has three visible effects: the positions of the array form, the order
  // of the written keys, and which missing key is named first. For {"expires_in":5} both token and
  // team are missing, and token is reported because it stands first here.
  static constexpr auto fields =
      std::make_tuple(field("token", &Session::token), field("expires_in", &Session::expires_in),
                      field("refresh", &Session::refresh), field("team", &Session::team));
};

template <>
struct corvane::json::Record<Prefs> {
  static constexpr std::string_view name = "Prefs";
  static constexpr Absent absent = Absent::Null;
  // note is optional but not defaulted, and the array form tells these apart: ["x",null] is
  // accepted and takes both defaults, while ["x"] is refused with length 1 because position 1 has
  // no value.
  static constexpr auto fields = std::make_tuple(field("id", &Prefs::id), field("note", &Prefs::note),
                                                 defaulted("count", &Prefs::count),
                                                 defaulted("locale", &Prefs::locale));
};

template <>
struct corvane::json::Record<Middle> {
  static constexpr std::string_view name = "Middle";
  // Middle has no optional member, so there is nothing for an absent policy to decide and none is
  // given.
  static constexpr auto fields = std::make_tuple(defaulted("a", &Middle::a), field("b", &Middle::b));
};

template <>
struct corvane::json::Record<Row> {
  static constexpr std::string_view name = "Row";
  // Row has no optional member, so this policy does not change its own output. Both keys are
  // written every time.
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(field("name", &Row::name), field("count", &Row::count));
};

template <>
struct corvane::json::Record<Report> {
  static constexpr std::string_view name = "Report";
  static constexpr Absent absent = Absent::Omit;
  // score overrides the type's policy: when empty it is written as null, while an empty subtitle
  // or best is left out altogether. The override touches writing only this one key.
  static constexpr auto fields = std::make_tuple(
      field("title", &Report::title), field("subtitle", &Report::subtitle),
      field("score", &Report::score).null_absent(), field("rows", &Report::rows), field("best", &Report::best),
      field("extra", &Report::extra), field("done", &Report::done), field("delta", &Report::delta),
      field("ratio", &Report::ratio));
};

template <>
struct corvane::json::Record<PageView> {
  static constexpr std::string_view name = "PageView";
  static constexpr Absent absent = Absent::Null;
  // The reverse of the override in Report: the type writes null for absent members, but hint drops
  // out, so an empty PageView gives {"label":null}.
  static constexpr auto fields =
      std::make_tuple(field("label", &PageView::label), field("hint", &PageView::hint).omit_absent());
};

template <>
struct corvane::json::Record<Single> {
  static constexpr std::string_view name = "Single";
  static constexpr auto fields = std::make_tuple(field("only", &Single::only));
};

template <>
struct corvane::json::Record<Widths> {
  static constexpr std::string_view name = "Widths";
  static constexpr auto fields = std::make_tuple(field("small", &Widths::small), field("big", &Widths::big),
                                                 field("wide", &Widths::wide));
};

namespace {

namespace json = corvane::json;

// "ok <compact JSON>" or the error text, so that a table row states both.
template <typename T>
std::string from_body(std::string_view text) {
  // Reads straight from the text, so syntax errors and record errors alike carry a line and column
  // in their message.
  auto r = json::read_body<T>(text);
  if (!r) return r.error().message;
  // Success is shown through the writer, so these rows depend on the writing rules too: key order,
  // the absent policy and number format all appear in the expected text.
  return "ok " + json::to_json(*r);
}

// Goes through a parsed tree first, so the record reader no longer sees the text and its messages
// have no position. A text that does not parse gets its own prefix, so that a mistake in a table
// row is not taken for a reader's refusal.
template <typename T>
std::string from_argument(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "unparsable test input: " + v.error().message;
  auto r = json::read_value<T>(*v);
  if (!r) return r.error().message;
  return "ok " + json::to_json(*r);
}

using Reader = std::string (*)(std::string_view);

// The reader is a plain function pointer, which lets one table mix record types:
// from_body<Session> and from_body<Prefs> have the same signature.
struct ReadCase {
  std::string name;
  Reader read;
  // Owns its text because one row builds its input by concatenation, and a view of that temporary
  // would dangle. Rows made from plain literals end at the first NUL byte, so an input with an
  // embedded NUL needs a std::string with an explicit length.
  std::string text;
  std::string outcome;
};

// EXPECT rather than ASSERT, so one failing row does not hide those after it. The name and input
// are printed because a failure would otherwise point only at this shared line.
void run(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.name << "\n  input: " << c.text;
}

// Columns count from 1 and name the last character consumed. A wrong scalar is reported at its
// end: in {"token":null the word fills columns 10 to 13, hence 13. A wrong object or array is
// reported just before its opening bracket, which has not been consumed. A missing key is reported
// at the closing brace, column 16 for {"expires_in":5}.
TEST(RecordReadBody, ObjectFormAndItsErrorPositions) {
  // Shared by the rows whose inputs differ only in ways that must not matter: blanks, key order,
  // unknown keys, and an optional key that is null or left out.
  const std::string ok = R"(ok {"token":"a","expires_in":5,"refresh":null,"team":"t"})";
  // Columns must be recounted when an input is edited. In the duplicate row the second "token"
  // ends at column 20 and a blank follows, so the error is at 21, before the colon. Skipped and
  // kept strings differ by one on a control character: the skipped one reports the column before
  // it, 7, and the kept one the character itself, 12.
  run({
      {"all keys", from_body<Session>, R"({"token":"a","expires_in":5,"refresh":"r","team":"t"})",
       R"(ok {"token":"a","expires_in":5,"refresh":"r","team":"t"})"},
      {"optional absent", from_body<Session>, R"({"token":"a","expires_in":5,"team":"t"})", ok},
      {"optional null reads as absent", from_body<Session>, R"({"token":"a","expires_in":5,"refresh":null,"team":"t"})",
       ok},
      {"keys in any order, blanks around", from_body<Session>,
       " \r\n\t{ \"team\" : \"t\" , \"expires_in\" : 5 , \"token\" : \"a\" } \n", ok},
      {"unknown keys skipped whatever their value", from_body<Session>,
       R"({"user":{"a":[1,{"b":null}],"c":"\u00e9"},"token":"a","expires_in":5,"team":"t","n":-1.5e3})", ok},
      {"unknown key repeated", from_body<Session>, R"({"x":1,"token":"a","x":[2],"expires_in":5,"team":"t"})", ok},
      {"keys are case sensitive", from_body<Session>, R"({"Token":"a","token":"b","expires_in":5,"team":"t"})",
       R"(ok {"token":"b","expires_in":5,"refresh":null,"team":"t"})"},
      {"first missing required key in declaration order", from_body<Session>, R"({"expires_in":5})",
       "missing field `token` at line 1 column 16"},
      {"missing key on a later line", from_body<Session>, "{\n\"token\":\"a\",\n\"expires_in\":5\n}",
       "missing field `team` at line 4 column 1"},
      {"duplicate known key stops after the key and its blanks", from_body<Session>,
       R"({"token":"a","token" :"b","expires_in":5,"team":"t"})", "duplicate field `token` at line 1 column 21"},
      {"duplicate optional key", from_body<Session>, R"({"refresh":null,"refresh":"r"})",
       "duplicate field `refresh` at line 1 column 25"},
      {"several bad values: the first written is named", from_body<Session>,
       R"({"token":1,"team":true,"expires_in":-1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {"negative in unsigned", from_body<Session>, R"({"token":"a","expires_in":-1,"team":"t"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {"fraction in integer", from_body<Session>, R"({"token":"a","expires_in":3600.5,"team":"t"})",
       "invalid type: floating point `3600.5`, expected u64 at line 1 column 32"},
      {"null for a required key", from_body<Session>, R"({"token":null,"expires_in":5,"team":"t"})",
       "invalid type: null, expected a string at line 1 column 13"},
      {"number for a text", from_body<Session>, "{\n  \"token\": 5\n}",
       "invalid type: integer `5`, expected a string at line 2 column 12"},
      {"object for a text stops before its brace", from_body<Session>, R"({"token": {"x":1},"team":"t"})",
       "invalid type: map, expected a string at line 1 column 10"},
      {"array for an optional text", from_body<Session>, R"({"refresh":[]})",
       "invalid type: sequence, expected a string at line 1 column 11"},
      {"string for the record", from_body<Session>, R"("tok")",
       R"(invalid type: string "tok", expected struct Session at line 1 column 5)"},
      {"number for the record", from_body<Session>, " 12.0", "invalid type: floating point `12.0`, expected struct Session at line 1 column 5"},
      {"null for the record", from_body<Session>, "null", "invalid type: null, expected struct Session at line 1 column 4"},
      {"text after the record", from_body<Session>, R"({"token":"a","expires_in":5,"team":"t"} x)",
       "trailing characters at line 1 column 41"},
      {"record error comes before later trailing text", from_body<Session>, R"({} x)",
       "missing field `token` at line 1 column 2"},
      // A value nobody keeps is only passed over: its syntax counts, but not
      // what a kept value would also need (UTF-8, range, depth).
      {"syntax error inside an unknown key", from_body<Session>, R"({"x":[1,],"token":"a"})",
       "expected value at line 1 column 9"},
      {"trailing comma in an unknown object", from_body<Session>, R"({"x":{"a":1,},"token":"a"})",
       "key must be a string at line 1 column 13"},
      {"control character in an unknown string", from_body<Session>, "{\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"control character in a kept string", from_body<Session>, "{\"token\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"unknown values a kept one could not hold", from_body<Session>,
       "{\"x\":[\"\xff\",\"\\ud800\",1e400,-0.5E+2," + std::string(300, '[') + std::string(300, ']') +
           R"(],"token":"a","expires_in":5,"team":"t"})",
       ok},
      {"bad number in an unknown key", from_body<Session>, R"({"x":01})", "invalid number at line 1 column 7"},
      {"invalid UTF-8 in a kept string names its end", from_body<Session>, "{\"token\":\"\xff\"}",
       "invalid unicode code point at line 1 column 12"},
      {"trailing comma in the object", from_body<Session>, R"({"token":"a","expires_in":5,"team":"t",})",
       "trailing comma at line 1 column 40"},
      {"missing comma", from_body<Session>, R"({"token":"a" "team":"t"})", "expected `,` or `}` at line 1 column 14"},
      {"missing colon", from_body<Session>, R"({"token" "a"})", "expected `:` at line 1 column 10"},
      {"unquoted key", from_body<Session>, "{token:1}", "key must be a string at line 1 column 2"},
      {"body cut short", from_body<Session>, R"({"token":"a","expires_in":5)",
       "EOF while parsing an object at line 1 column 27"},
      {"empty body", from_body<Session>, "", "EOF while parsing a value at line 1 column 0"},
  });
}

// Values are matched by position, so an optional member must be present, if only as null; leaving
// it out works in the object form alone. The length in an error is the index of the first position
// that could be neither read nor defaulted.
TEST(RecordReadBody, ArrayForm) {
  // An array that is too long is refused where the surplus begins: in ["a",5,null,"t","extra"] the
  // fourth comma is column 16 and the extra value starts at 17. If a closing bracket follows that
  // comma instead, the error is a trailing comma at the same column.
  run({
      {"all values", from_body<Session>, R"(["a",5,null,"t"])",
       R"(ok {"token":"a","expires_in":5,"refresh":null,"team":"t"})"},
      {"short array names the first missing position", from_body<Session>, R"(["a"])",
       "invalid length 1, expected struct Session with 4 elements at line 1 column 5"},
      {"empty array", from_body<Session>, " [ ] ", "invalid length 0, expected struct Session with 4 elements at line 1 column 4"},
      {"optional without default must be present", from_body<Session>, R"(["a",5])",
       "invalid length 2, expected struct Session with 4 elements at line 1 column 7"},
      {"long array is trailing characters at the extra value", from_body<Session>, R"(["a",5,null,"t","extra"])",
       "trailing characters at line 1 column 17"},
      {"long array with a trailing comma", from_body<Session>, R"(["a",5,null,"t",])",
       "trailing comma at line 1 column 17"},
      {"wrong value type in the array", from_body<Session>, R"(["a","5",null,"t"])",
       R"(invalid type: string "5", expected u64 at line 1 column 8)"},
      {"defaults fill the end", from_body<Prefs>, R"(["x",null])",
       R"(ok {"id":"x","note":null,"count":7,"locale":"en"})"},
      {"some defaults given", from_body<Prefs>, R"(["x","n",3])",
       R"(ok {"id":"x","note":"n","count":3,"locale":"en"})"},
      {"optional before the defaults counts as required", from_body<Prefs>, R"(["x"])",
       "invalid length 1, expected struct Prefs with 4 elements at line 1 column 5"},
      {"a default before a required field still leaves it missing", from_body<Middle>, "[]",
       "invalid length 1, expected struct Middle with 2 elements at line 1 column 2"},
      {"one field is one element", from_body<Single>, "[]",
       "invalid length 0, expected struct Single with 1 element at line 1 column 2"},
      {"middle given in full", from_body<Middle>, R"([1,"b"])", R"(ok {"a":1,"b":"b"})"},
  });
}

// Two outcomes differ from the body reader beyond the lost positions. A repeated key is no error
// here, since the last value wins. Among several bad values the key that sorts first is named, not
// the one written first: expires_in comes before team and token, so its -1 is reported.
TEST(RecordReadArgument, SameRulesWithoutPositions) {
  // A long array also fails differently: the whole length is known by now, so the message gives 5
  // and does not point at the extra value, whatever its type.
  run({
      {"object", from_argument<Session>, R"({"token":"a","expires_in":5,"team":"t","other":[1]})",
       R"(ok {"token":"a","expires_in":5,"refresh":null,"team":"t"})"},
      {"missing key", from_argument<Session>, R"({"expires_in":5})", "missing field `token`"},
      {"repeated key: the map keeps the last", from_argument<Session>,
       R"({"token":1,"token":"b","expires_in":5,"team":"t"})",
       R"(ok {"token":"b","expires_in":5,"refresh":null,"team":"t"})"},
      {"several bad values: the key first in byte order is named", from_argument<Session>,
       R"({"token":1,"team":true,"expires_in":-1})", "invalid value: integer `-1`, expected u64"},
      {"repeated bad key: only the last counts", from_argument<Session>,
       R"({"token":"a","expires_in":"x","team":"t","expires_in":5})",
       R"(ok {"token":"a","expires_in":5,"refresh":null,"team":"t"})"},
      {"fraction", from_argument<Session>, R"({"token":"a","expires_in":12.0,"team":"t"})",
       "invalid type: floating point `12.0`, expected u64"},
      {"null for a required key", from_argument<Session>, R"({"token":null})", "invalid type: null, expected a string"},
      {"not a record", from_argument<Session>, R"("tok")", R"(invalid type: string "tok", expected struct Session)"},
      {"boolean for the record", from_argument<Session>, "true", "invalid type: boolean `true`, expected struct Session"},
      {"array form", from_argument<Session>, R"(["a",5,"r","t"])",
       R"(ok {"token":"a","expires_in":5,"refresh":"r","team":"t"})"},
      {"short array", from_argument<Session>, R"(["a"])", "invalid length 1, expected struct Session with 4 elements"},
      {"long array", from_argument<Session>, R"(["a",5,null,"t","extra"])",
       "invalid length 5, expected fewer elements in array"},
      {"long array with a bad extra value", from_argument<Session>, R"(["a",5,null,"t",{}])",
       "invalid length 5, expected fewer elements in array"},
      {"defaults", from_argument<Prefs>, R"({"id":"x"})", R"(ok {"id":"x","note":null,"count":7,"locale":"en"})"},
      {"defaults in the array form", from_argument<Prefs>, R"(["x",null])",
       R"(ok {"id":"x","note":null,"count":7,"locale":"en"})"},
      {"middle default", from_argument<Middle>, "[]", "invalid length 1, expected struct Middle with 2 elements"},
  });
}

// The same entry point reads types that have no Record. Nothing is converted between JSON types: 1
// and "true" are no booleans. An optional takes null as empty and otherwise reports errors in the
// words of its inner type. List elements may each use the object or the array form.
TEST(RecordReadArgument, PlainArgumentTypes) {
  run({
      {"text", from_argument<std::string>, R"(" padded ")", R"(ok " padded ")"},
      {"number for text", from_argument<std::string>, "1", "invalid type: integer `1`, expected a string"},
      {"boolean", from_argument<bool>, "false", "ok false"},
      {"one is not a boolean", from_argument<bool>, "1", "invalid type: integer `1`, expected a boolean"},
      {"string true is not a boolean", from_argument<bool>, R"("true")",
       R"(invalid type: string "true", expected a boolean)"},
      {"optional text null", from_argument<std::optional<std::string>>, "null", "ok null"},
      {"optional text", from_argument<std::optional<std::string>>, R"("x")", R"(ok "x")"},
      {"optional text wrong type", from_argument<std::optional<std::string>>, "[]",
       "invalid type: sequence, expected a string"},
      {"optional u32 null", from_argument<std::optional<std::uint32_t>>, "null", "ok null"},
      {"optional u32 out of range", from_argument<std::optional<std::uint32_t>>, "4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"list", from_argument<std::vector<Row>>, R"([{"name":"a","count":1},["b",2]])",
       R"(ok [{"name":"a","count":1},{"name":"b","count":2}])"},
      {"list wrong type", from_argument<std::vector<Row>>, "{}", "invalid type: map, expected a sequence"},
  });
}

// Whether a number is an integer is settled before its range is checked. 1e3 and 12.0 count as
// floating point and are refused even though they are whole, and so is -0. An integer outside the
// target's range is an invalid value.
TEST(RecordRead, IntegerWidthsAndEdges) {
  // Integers too large for 64 bits become floating point, which changes the error from "invalid
  // value" to "invalid type". 9223372036854775808 still fits an unsigned 64-bit integer, so for
  // i64 it is an invalid value, while 18446744073709551616 fits neither and is reported as
  // 1.8446744073709552e19.
  run({
      {"u32 max", from_argument<std::uint32_t>, "4294967295", "ok 4294967295"},
      {"u32 max + 1", from_argument<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", from_argument<std::uint32_t>, "-1", "invalid value: integer `-1`, expected u32"},
      {"u32 12.0", from_argument<std::uint32_t>, "12.0", "invalid type: floating point `12.0`, expected u32"},
      {"u32 12.5", from_argument<std::uint32_t>, "12.5", "invalid type: floating point `12.5`, expected u32"},
      {"u32 exponent", from_argument<std::uint32_t>, "1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"u32 minus zero", from_argument<std::uint32_t>, "-0", "invalid type: floating point `-0.0`, expected u32"},
      {"u32 string", from_argument<std::uint32_t>, R"("5")", R"(invalid type: string "5", expected u32)"},
      {"u32 null", from_argument<std::uint32_t>, "null", "invalid type: null, expected u32"},
      {"u64 max", from_argument<std::uint64_t>, "18446744073709551615", "ok 18446744073709551615"},
      {"u64 max + 1 is a float", from_argument<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"u64 negative", from_argument<std::uint64_t>, "-1", "invalid value: integer `-1`, expected u64"},
      {"i64 negative", from_argument<std::int64_t>, "-5", "ok -5"},
      {"i64 min", from_argument<std::int64_t>, "-9223372036854775808", "ok -9223372036854775808"},
      {"i64 min - 1 is a float", from_argument<std::int64_t>, "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"i64 max", from_argument<std::int64_t>, "9223372036854775807", "ok 9223372036854775807"},
      {"i64 max + 1", from_argument<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"body u32 max + 1", from_body<std::uint32_t>, "4294967296",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"body i64 min - 1", from_body<std::int64_t>, "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
      {"body field widths", from_body<Widths>, R"({"small":4294967295,"big":18446744073709551615,"wide":-1})",
       R"(ok {"small":4294967295,"big":18446744073709551615,"wide":-1})"},
      {"body small too big", from_body<Widths>, R"({"small":4294967296,"big":0,"wide":0})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {"body big exponent", from_body<Widths>, R"({"small":1,"big":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 20"},
      {"body wide string", from_body<Widths>, R"({"wide":"-1"})", R"(invalid type: string "-1", expected i64 at line 1 column 12)"},
  });
}

TEST(RecordRead, NestedRecordsListsAndPassThroughValues) {
  // Mixes the forms on purpose: the second row is an array, and best gives its keys in the reverse
  // of declaration order.
  const std::string text =
      R"({"title":"t","rows":[{"name":"a","count":1},["b",2]],"best":{"count":3,"name":"c"},)"
      R"("extra":{"k":[1,2.5,"x"],"z":null},"done":true,"delta":-4,"ratio":0.25})";
  auto body = json::read_body<Report>(text);
  ASSERT_TRUE(body) << body.error().message;
  // ASSERT, since the next lines index rows[1] and would read out of bounds on a shorter list.
  ASSERT_EQ(body->rows.size(), 2u);
  EXPECT_EQ(body->rows[1].name, "b");
  EXPECT_EQ(body->rows[1].count, 2u);
  ASSERT_TRUE(body->best);
  EXPECT_EQ(body->best->name, "c");
  EXPECT_EQ(json::write(body->extra), R"({"k":[1,2.5,"x"],"z":null})");
  EXPECT_EQ(body->delta, -4);
  // Exact comparison is fine here because 0.25 has an exact binary representation.
  EXPECT_EQ(body->ratio, 0.25);

  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  auto arg = json::read_value<Report>(*parsed);
  ASSERT_TRUE(arg) << arg.error().message;
  // Report has no equality operator, so the two readings are compared through their written form,
  // which covers the nested members too.
  EXPECT_EQ(json::to_json(*arg), json::to_json(*body));

  // An error inside a nested record keeps the inner position.
  EXPECT_EQ(from_body<Report>(R"({"title":"t","rows":[{"name":"a"}]})"),
            "missing field `count` at line 1 column 33");
  // The element itself is wrong, so the position is the end of the 7, column 45, and the message
  // names Row, not Report.
  EXPECT_EQ(from_body<Report>(R"({"title":"t","rows":[{"name":"a","count":1},7]})"),
            "invalid type: integer `7`, expected struct Row at line 1 column 45");
  EXPECT_EQ(from_body<Report>(R"({"title":"t","rows":{}})"), "invalid type: map, expected a sequence at line 1 column 20");
  EXPECT_EQ(from_argument<Report>(R"({"title":"t","rows":[{"name":"a"}]})"), "missing field `count`");
  // best is optional, yet a value that is present must be a full Row. The length error therefore
  // speaks of Row and its 2 elements.
  EXPECT_EQ(from_argument<Report>(R"({"title":"t","best":["c"]})"), "invalid length 1, expected struct Row with 2 elements");
}

TEST(RecordWrite, KeysInOrderAndAbsentPerPolicy) {
  Report r;
  r.title = "t";
  // Set explicitly because the expected text contains "extra":null. A Value is not an optional, so
  // the Omit policy does not drop it.
  r.extra = json::Value::null();
  // Omit policy, with `score` overridden to null; the Value member is
  // written as it is, null included.
  EXPECT_EQ(json::to_json(r), R"({"title":"t","score":null,"rows":[],"extra":null,"done":false,"delta":0,"ratio":0.0})");

  r.subtitle = "s";
  r.score = 4294967295u;
  // The quote inside the second name checks that escaping also happens in nested records.
  r.rows = {Row{"a", 1}, Row{"b\"", 2}};
  r.best = Row{"c", 3};
  // The blanks in this input disappear on writing: the value is kept as a tree and not as its
  // source text.
  r.extra = *json::parse(R"({ "k" : [1, 2.5] })");
  r.done = true;
  // The smallest 64-bit signed value has to be computed, since 9223372036854775808 without its
  // sign does not fit the signed type.
  r.delta = -9223372036854775807 - 1;
  r.ratio = 1e300;
  EXPECT_EQ(json::to_json(r),
            R"({"title":"t","subtitle":"s","score":4294967295,"rows":[{"name":"a","count":1},{"name":"b\"","count":2}],)"
            R"("best":{"name":"c","count":3},"extra":{"k":[1,2.5]},"done":true,"delta":-9223372036854775808,"ratio":1e300})");

  // Null policy, with `hint` overridden to be left out.
  EXPECT_EQ(json::to_json(PageView{}), R"({"label":null})");
  // With both members set, neither the policy nor the override has an effect.
  EXPECT_EQ(json::to_json(PageView{"l", "h"}), R"({"label":"l","hint":"h"})");

  // A list of records, and a Writer shared with other output.
  EXPECT_EQ(json::to_json(std::vector<Row>{}), "[]");
  // One Writer carries the state across calls: write_record adds to the array that is open, and
  // the comma between the two records comes from the Writer, as the test writes none. Each
  // begin_array needs its end_array before the text is taken.
  json::Writer w;
  w.begin_array();
  json::write_record(w, Row{"x", 0});
  json::write_record(w, Row{"y", 1});
  w.end_array();
  EXPECT_EQ(w.str(), R"([{"name":"x","count":0},{"name":"y","count":1}])");
}

TEST(RecordWrite, TextsEscapedOnlyWhereNeeded) {
  // Covers both sides of the rule. Quotes, the newline, the control character and the backslash
  // are escaped, while the slash and the two UTF-8 bytes of é stay as they are. Keep the blank
  // after \xa9: without it the following a would be read as another hex digit.
  Row row{"say \"hi\"\nthen \x01 caf\xc3\xa9 a/b \\", 0};
  EXPECT_EQ(json::to_json(row), "{\"name\":\"say \\\"hi\\\"\\nthen \\u0001 caf\xc3\xa9 a/b \\\\\",\"count\":0}");
  // What is written reads back the same.
  auto back = json::read_body<Row>(json::to_json(row));
  ASSERT_TRUE(back);
  // Compares with the original bytes, so an escape that is written but not undone on reading would
  // show here.
  EXPECT_EQ(back->name, row.name);
}

TEST(RecordWrite, ToValueGivesTheTreeOfTheWrittenForm) {
  json::Value v = json::to_value(Row{"a", 2});
  ASSERT_TRUE(v.is_object());
  // ASSERT, because members[0] and members[1] are used below.
  ASSERT_EQ(v.members.size(), 2u);
  // Members keep declaration order: name stands first although count sorts before it.
  EXPECT_EQ(v.members[0].key, "name");
  ASSERT_NE(v.find("count"), nullptr);
  // The count is read from the unsigned side of the number, matching the std::uint32_t it came
  // from.
  EXPECT_EQ(v.find("count")->number.u, 2u);
  // Offsets belong to parsed texts; this tree has none.
  EXPECT_EQ(v.end, 0u);
  EXPECT_EQ(v.members[1].key_end, 0u);
}

}  // namespace
