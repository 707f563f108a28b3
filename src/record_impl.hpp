/*
 * Maps JSON onto C++ structs and back at compile time, driven by the tuple of Field descriptors
 * that a struct lists in Record<T>::fields. read_body and read_value start from a
 * value-initialised T and hand it to read_text or read_tree, which choose a branch by the member's
 * type and recurse for nested structs, lists and optionals. Both paths share field_index,
 * read_field_at and the finish helpers, so missing fields and defaults follow one set of rules.
 * write_any makes the same choice by type for output. The tuple's order matters: it sets the array
 * form's positions, the order of written keys and which missing field is reported.
 */
#pragma once
// The record machinery behind record.hpp: field descriptors, the two readers
// (straight from a body's text, or from an already-parsed value) and the
// writer. Included at the end of record.hpp; include that instead.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace corvane::json {

// How one field writes an absent optional value.
enum class FieldAbsent { AsRecord, Omit, Null };

// The descriptor holds a view of its key, not a copy, so the key's text must outlive it; a string
// literal does. The member pointer lets the same descriptor read from and write to whichever T it
// is applied to.
template <typename T, typename M>
struct Field {
  using owner_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  bool has_default = false;
  FieldAbsent absent = FieldAbsent::AsRecord;

  // Returns a changed copy and leaves this descriptor as it was, so the result is what has to go
  // into the field list. The setting matters only to write_fields, and there only for optional
  // members.
  constexpr Field omit_absent() const {
    Field f = *this;
    f.absent = FieldAbsent::Omit;
    return f;
  }
  constexpr Field null_absent() const {
    Field f = *this;
    f.absent = FieldAbsent::Null;
    return f;
  }
};

// A field made this way must be present in the object form unless its member is optional; in the
// array form even an optional one must have its element.
template <typename T, typename M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member, false, FieldAbsent::AsRecord};
}

// When the input lacks a field made this way, the readers don't touch the member, so its default
// is whatever T's own initialiser put there.
template <typename T, typename M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return Field<T, M>{key, member, true, FieldAbsent::AsRecord};
}

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

template <typename T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

// Record<T>::absent may be left out of a specialisation; such a record omits its empty optionals.
template <typename T>
constexpr Absent record_absent() {
  if constexpr (requires { Record<T>::absent; })
    return Record<T>::absent;
  else
    return Absent::Omit;
}

// Calls f(index_constant, field) for every field in declaration order.
template <typename T, typename F>
constexpr void for_each_field(F&& f) {
  // The fold over the comma operator calls f strictly left to right and cannot stop early, so
  // callers that want just the first match keep a flag and return at once on later fields. The
  // index arrives as an integral_constant, which converts to std::size_t where it is compared or
  // stored.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(Record<T>::fields)), ...);
  }(std::make_index_sequence<field_count<T>>{});
}

template <typename T>
std::string record_expected() {
  return "struct " + std::string(Record<T>::name);
}

template <typename T>
std::string short_array_message(std::size_t index) {
  return "invalid length " + std::to_string(index) + ", expected struct " + std::string(Record<T>::name) +
         " with " + std::to_string(field_count<T>) + (field_count<T> == 1 ? " element" : " elements");
}

inline std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

// The name goes into error messages. Types are matched exactly rather than by width, so an
// integral type outside these eight, such as char, stops the build instead of being read as a
// number.
template <typename M>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<M, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<M, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<M, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<M, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<M, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<M, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<M, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<M, std::int64_t>) return "i64";
  else static_assert(sizeof(M) == 0, "unsupported integer width in a record");
}

// bool is an integral type in C++, so it is taken out here to keep it from being read or written
// as a number.
template <typename M>
constexpr bool is_integer_v = std::is_integral_v<M> && !std::is_same_v<M, bool>;

// Fits a parsed number into an integer field; an error message otherwise.
template <typename M>
std::optional<std::string> number_to_integer(const Number& n, M& out) {
  constexpr std::string_view name = integer_name<M>();
  switch (n.type) {
    case Number::Type::F64:
      return invalid_type_message(describe_number(n), name);
    case Number::Type::U64:
      // The limit is widened to 64 bits before comparing, so nothing is cut off ahead of the test.
      // For a uint8_t field the limit is 255: 255 is stored, while 300 gives "invalid value:
      // integer `300`, expected u8" and leaves `out` untouched.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<M>::max()))
        return "invalid value: integer `" + std::to_string(n.u) + "`, expected " + std::string(name);
      out = static_cast<M>(n.u);
      return std::nullopt;
    case Number::Type::I64:
      // Both arms take an I64 number to be below zero: an unsigned field refuses it without
      // looking at the value, and a signed one tests just the lower limit. For int8_t, -128 is
      // stored and -129 is refused.
      if constexpr (std::is_unsigned_v<M>) {
        return "invalid value: integer `" + std::to_string(n.i) + "`, expected " + std::string(name);
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<M>::min()))
          return "invalid value: integer `" + std::to_string(n.i) + "`, expected " + std::string(name);
        out = static_cast<M>(n.i);
        return std::nullopt;
      }
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded, since a double can't hold each of them: 9007199254740993
// becomes 9007199254740992.
inline double number_to_double(const Number& n) {
  switch (n.type) {
    case Number::Type::U64: return static_cast<double>(n.u);
    case Number::Type::I64: return static_cast<double>(n.i);
    case Number::Type::F64: return n.f;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Reading from text (bodies and files).

template <typename M>
Result<void> read_text(Cursor& c, M& out);

template <typename T>
Result<void> read_record_text(Cursor& c, T& out);

// Each branch looks at the next non-blank character before consuming anything, so a value of the
// wrong type is reported where it starts. The branches are chosen at compile time, and a member
// type that none of them covers fails the build.
template <typename M>
Result<void> read_text(Cursor& c, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (c.peek_ws() != '"') return fail(c.invalid_type("a string"));
    ++c.pos;
    out = CV_TRY(c.string_body());
    return {};
  } else if constexpr (std::is_same_v<M, bool>) {
    int p = c.peek_ws();
    if (p != 't' && p != 'f') return fail(c.invalid_type("a boolean"));
    // The first letter has already been recognised, so ident() is asked just for the rest: for
    // `true`, the `t` is stepped over here and "rue" is matched.
    ++c.pos;
    CV_TRY_VOID(c.ident(p == 't' ? "rue" : "alse"));
    out = p == 't';
    return {};
  } else if constexpr (is_integer_v<M>) {
    int p = c.peek_ws();
    if (p != '-' && !(p >= '0' && p <= '9')) return fail(c.invalid_type(integer_name<M>()));
    Number n = CV_TRY(c.number());
    if (auto msg = number_to_integer(n, out)) return fail(c.error_here(*msg));
    return {};
  } else if constexpr (std::is_floating_point_v<M>) {
    int p = c.peek_ws();
    if (p != '-' && !(p >= '0' && p <= '9')) return fail(c.invalid_type("f64"));
    Number n = CV_TRY(c.number());
    out = static_cast<M>(number_to_double(n));
    return {};
  } else if constexpr (std::is_same_v<M, Value>) {
    out = CV_TRY(c.value());
    return {};
  } else if constexpr (is_optional<M>::value) {
    // An `n` can only begin null here. Anything else is left unconsumed for the inner type's
    // reader, which then reports its own type error, so a bad optional string is "expected a
    // string".
    if (c.peek_ws() == 'n') {
      ++c.pos;
      CV_TRY_VOID(c.ident("ull"));
      out.reset();
      return {};
    }
    // The value is read into a local first, so `out` keeps its old content when the read fails.
    typename M::value_type inner{};
    CV_TRY_VOID(read_text(c, inner));
    out = std::move(inner);
    return {};
  } else if constexpr (is_vector<M>::value) {
    int p = c.peek_ws();
    if (p != '[') return fail(c.invalid_type("a sequence"));
    CV_TRY_VOID(c.enter());
    out.clear();
    // The loop sits in a lambda so that a failure inside CV_TRY_VOID returns from the lambda
    // alone. leave() below then runs on success and failure alike and stays paired with enter().
    Result<void> r = [&]() -> Result<void> {
      for (bool first = true;; first = false) {
        p = c.peek_ws();
        if (p == ']') return {};
        // From the second element on, a comma must come first. For `[1,]` the 1 is read, the comma
        // is stepped over and the bracket after it gives "trailing comma", whereas `[]` ends the
        // loop above without an error.
        if (!first) {
          if (p == ',') {
            ++c.pos;
            p = c.peek_ws();
          } else if (p == -1) {
            return fail(c.error_peek("EOF while parsing a list"));
          } else {
            return fail(c.error_peek("expected `,` or `]`"));
          }
          if (p == ']') return fail(c.error_peek("trailing comma"));
        }
        if (p == -1) return fail(c.error_peek(first ? "EOF while parsing a list" : "EOF while parsing a value"));
        typename M::value_type item{};
        CV_TRY_VOID(read_text(c, item));
        out.push_back(std::move(item));
      }
    }();
    c.leave();
    CV_TRY_VOID(std::move(r));
    ++c.pos;  // the closing bracket, seen above
    return {};
  } else if constexpr (IsRecord<M>) {
    return read_record_text(c, out);
  } else {
    static_assert(sizeof(M) == 0, "unsupported member type in a record");
  }
}

// The declaration index of the field named `key`; false when the record has
// no such field.
template <typename T>
bool field_index(std::string_view key, std::size_t& index) {
  bool found = false;
  // The first declaration wins if two fields share a key, because `found` blocks later matches.
  // `index` is written only on a match.
  for_each_field<T>([&](auto i, const auto& fd) {
    if (!found && fd.key == key) {
      found = true;
      index = i;
    }
  });
  return found;
}

// Runs `reader` on the member of field `index`.
template <typename T, typename Reader>
Result<void> read_field_at(std::size_t index, T& out, Reader&& reader) {
  // `index` must be below field_count<T>; with a larger one no field matches and `reader` is never
  // called. The reader has to be generic, as it is compiled for the member type of every field
  // though it runs for one.
  Result<void> r;
  for_each_field<T>([&](auto i, const auto& fd) {
    if (i == index) r = reader(out.*(fd.member));
  });
  return r;
}

// After the input ended the object: required fields that never came are an
// error (the first in declaration order), the rest take absent or default.
template <typename T>
std::optional<std::string> finish_object(T& out, const std::array<bool, field_count<T>>& seen) {
  std::optional<std::string> missing;
  for_each_field<T>([&](auto i, const auto& fd) {
    if (missing || seen[i]) return;
    using M = typename std::remove_cvref_t<decltype(fd)>::member_type;
    // This test comes before the one for optionals, so a defaulted optional keeps its initial
    // value, while a plain optional is emptied even if T's initialiser had filled it.
    if (fd.has_default) return;
    if constexpr (is_optional<M>::value) {
      (out.*(fd.member)).reset();
    } else {
      missing = "missing field `" + std::string(fd.key) + "`";
    }
  });
  return missing;
}

// Array form ran out at field `index`: fields with a default take it, the
// first other one is the error.
template <typename T>
std::optional<std::size_t> finish_array(std::size_t index) {
  std::optional<std::size_t> short_at;
  // An optional without a default counts as missing here, unlike in finish_object. With fields a,
  // b (defaulted) and c (optional), `[1]` stops at index 1; b is passed over and 2 is returned for
  // c, giving "invalid length 2, expected struct ... with 3 elements".
  for_each_field<T>([&](auto i, const auto& fd) {
    if (i < index || short_at) return;
    if (!fd.has_default) short_at = i;
  });
  return short_at;
}

template <typename T>
Result<void> read_record_text(Cursor& c, T& out) {
  constexpr std::size_t n = field_count<T>;
  int p = c.peek_ws();
  if (p != '{' && p != '[') return fail(c.invalid_type(record_expected<T>()));
  CV_TRY_VOID(c.enter());
  // Errors of the record itself (missing, duplicate, short) get their
  // position after the reader has looked for the closing bracket, as a
  // streaming reader does; errors from inside a value keep their own.
  std::optional<std::string> own;
  // As with lists, each form is read inside a lambda so that leave() is reached on every path. A
  // failure with an empty message is a placeholder: the lambda sets `own` beforehand, and the real
  // message is built from it at the end.
  Result<void> r;
  if (p == '{') {
    std::array<bool, n> seen{};
    r = [&]() -> Result<void> {
      for (bool first = true;; first = false) {
        p = c.peek_ws();
        if (p == '}') break;
        if (!first) {
          if (p == ',') {
            ++c.pos;
            p = c.peek_ws();
          } else if (p == -1) {
            return fail(c.error_peek("EOF while parsing an object"));
          } else {
            return fail(c.error_peek("expected `,` or `}`"));
          }
        } else if (p == -1) {
          return fail(c.error_peek("EOF while parsing an object"));
        }
        // After a comma only another key may follow, so `{"a":1,}` arrives here with the closing
        // brace and is a trailing comma. An empty object has already left the loop.
        if (p != '"') {
          if (p == '}') return fail(c.error_peek("trailing comma"));
          if (p == -1) return fail(c.error_peek("EOF while parsing a value"));
          return fail(c.error_peek("key must be a string"));
        }
        ++c.pos;
        std::string key = CV_TRY(c.string_body());
        std::size_t index = 0;
        // Unknown keys are passed over together with their values and leave no mark in `seen`, so
        // repeating one is not an error.
        if (!field_index<T>(key, index)) {
          CV_TRY_VOID(c.colon());
          CV_TRY_VOID(c.skip_value());
          continue;
        }
        // Checked before the colon and the value are read, so the first value is never overwritten
        // by the second.
        if (seen[index]) {
          own = "duplicate field `" + key + "`";
          return fail("");
        }
        CV_TRY_VOID(c.colon());
        CV_TRY_VOID(read_field_at(index, out, [&](auto& m) { return read_text(c, m); }));
        seen[index] = true;
      }
      // The assignment is intended: `own` takes the missing-field message, if there is one, and
      // the condition tests whether it did. The cursor still stands on the closing brace, which is
      // stepped over below before the position is taken.
      if ((own = finish_object(out, seen))) return fail("");
      return {};
    }();
    if (!r && own) {
      if (c.peek_ws() == '}') ++c.pos;
    } else if (r) {
      ++c.pos;  // the closing brace, seen above
    }
  } else {
    r = [&]() -> Result<void> {
      std::size_t i = 0;
      for (; i < n; ++i) {
        p = c.peek_ws();
        if (p == ']') break;
        if (i > 0) {
          if (p == ',') {
            ++c.pos;
            p = c.peek_ws();
          } else if (p == -1) {
            return fail(c.error_peek("EOF while parsing a list"));
          } else {
            return fail(c.error_peek("expected `,` or `]`"));
          }
          if (p == ']') return fail(c.error_peek("trailing comma"));
        }
        if (p == -1) return fail(c.error_peek(i == 0 ? "EOF while parsing a list" : "EOF while parsing a value"));
        CV_TRY_VOID(read_field_at(i, out, [&](auto& m) { return read_text(c, m); }));
      }
      // Reached with fewer than n elements only when the closing bracket was seen. If the
      // remaining fields all have defaults, nothing fails and the bracket is accepted just below.
      if (i < n) {
        if (auto at = finish_array<T>(i)) {
          own = short_array_message<T>(*at);
          return fail("");
        }
      }
      // Every field read: only the closing bracket may follow.
      p = c.peek_ws();
      if (p == ']') return {};
      // Surplus elements are refused without being read: with one field, `[1,2]` gives "trailing
      // characters" and `[1,]` gives "trailing comma".
      if (p == ',') {
        ++c.pos;
        if (c.peek_ws() == ']') return fail(c.error_peek("trailing comma"));
        return fail(c.error_peek("trailing characters"));
      }
      if (p == -1) return fail(c.error_peek("EOF while parsing a list"));
      return fail(c.error_peek("trailing characters"));
    }();
    if (!r && own) {
      if (c.peek_ws() == ']') ++c.pos;
    } else if (r) {
      ++c.pos;  // the closing bracket, seen above
    }
  }
  c.leave();
  // Replaces the placeholder failure with the record's own message at the cursor's present
  // position. An error from inside a value leaves `own` empty and is returned unchanged.
  if (own) return fail(c.error_here(*own));
  return r;
}

// ---------------------------------------------------------------------------
// Reading from a parsed value (command arguments).

template <typename M>
Result<void> read_tree(const Value& v, M& out);

template <typename T>
Result<void> read_record_tree(const Value& v, T& out);

template <typename M>
Result<void> read_tree(const Value& v, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (v.kind != Kind::String) return fail(invalid_type_message(describe(v), "a string"));
    out = v.string;
    return {};
  } else if constexpr (std::is_same_v<M, bool>) {
    if (v.kind != Kind::Bool) return fail(invalid_type_message(describe(v), "a boolean"));
    out = v.boolean;
    return {};
  } else if constexpr (is_integer_v<M>) {
    if (v.kind != Kind::Number) return fail(invalid_type_message(describe(v), integer_name<M>()));
    if (auto msg = number_to_integer(v.number, out)) return fail(*msg);
    return {};
  } else if constexpr (std::is_floating_point_v<M>) {
    if (v.kind != Kind::Number) return fail(invalid_type_message(describe(v), "f64"));
    out = static_cast<M>(number_to_double(v.number));
    return {};
  } else if constexpr (std::is_same_v<M, Value>) {
    out = v;
    return {};
  } else if constexpr (is_optional<M>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename M::value_type inner{};
    CV_TRY_VOID(read_tree(v, inner));
    out = std::move(inner);
    return {};
  } else if constexpr (is_vector<M>::value) {
    if (v.kind != Kind::Array) return fail(invalid_type_message(describe(v), "a sequence"));
    out.clear();
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
      typename M::value_type x{};
      CV_TRY_VOID(read_tree(item, x));
      out.push_back(std::move(x));
    }
    return {};
  } else if constexpr (IsRecord<M>) {
    return read_record_tree(v, out);
  } else {
    static_assert(sizeof(M) == 0, "unsupported member type in a record");
  }
}

template <typename T>
Result<void> read_record_tree(const Value& v, T& out) {
  constexpr std::size_t n = field_count<T>;
  if (v.kind == Kind::Object) {
    // The pages' arguments arrive as key-sorted maps: entries are visited in
    // byte order of their keys (so with several bad values the first key in
    // that order is named) and of a repeated key only the last one counts.
    std::vector<const Member*> order;
    order.reserve(v.members.size());
    for (const Member& m : v.members) order.push_back(&m);
    // The sort must be stable: equal keys keep their input order, so the last of a run is the last
    // one given. Members a=1, b=2, a=3 become a=1, a=3, b=2, and the loop skips a=1 because its
    // neighbour has the same key. A skipped value is never looked at, even if its type is wrong.
    std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
    std::array<bool, n> seen{};
    for (std::size_t m = 0; m < order.size(); ++m) {
      const Member& member = *order[m];
      if (m + 1 < order.size() && order[m + 1]->key == member.key) continue;
      std::size_t index = 0;
      if (!field_index<T>(member.key, index)) continue;
      CV_TRY_VOID(read_field_at(index, out, [&](auto& x) { return read_tree(member.value, x); }));
      seen[index] = true;
    }
    if (auto missing = finish_object(out, seen)) return fail(*missing);
    return {};
  }
  if (v.kind == Kind::Array) {
    // Elements that have a field are read before the length is judged, so a bad value among them
    // is reported ahead of a surplus. With two fields and three good items, the error is "invalid
    // length 3".
    std::size_t count = std::min(v.items.size(), n);
    for (std::size_t i = 0; i < count; ++i)
      CV_TRY_VOID(read_field_at(i, out, [&](auto& x) { return read_tree(v.items[i], x); }));
    if (count < n) {
      if (auto at = finish_array<T>(count)) return fail(short_array_message<T>(*at));
    }
    if (v.items.size() > n)
      return fail("invalid length " + std::to_string(v.items.size()) + ", expected fewer elements in array");
    return {};
  }
  return fail(invalid_type_message(describe(v), record_expected<T>()));
}

// ---------------------------------------------------------------------------
// Writing.

template <typename M>
void write_any(Writer& w, const M& v);

// Writes keys and values without the braces, so the caller must have opened an object on the
// writer, as write_any does.
template <typename T>
void write_fields(Writer& w, const T& v) {
  for_each_field<T>([&](auto, const auto& fd) {
    using M = typename std::remove_cvref_t<decltype(fd)>::member_type;
    const M& m = v.*(fd.member);
    if constexpr (is_optional<M>::value) {
      if (!m.has_value()) {
        // The field's own setting wins, and the record's is consulted only for AsRecord; an Omit
        // field is thus left out even in a record that writes nulls. For a field without a
        // default, a key left out reads back as empty through finish_object.
        bool as_null = fd.absent == FieldAbsent::Null ||
                       (fd.absent == FieldAbsent::AsRecord && record_absent<T>() == Absent::Null);
        if (!as_null) return;
        w.key(fd.key);
        w.null();
        return;
      }
    }
    w.key(fd.key);
    write_any(w, m);
  });
}

template <typename M>
void write_any(Writer& w, const M& v) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    w.boolean(v);
  } else if constexpr (is_integer_v<M> && std::is_unsigned_v<M>) {
    w.u64(v);
  } else if constexpr (is_integer_v<M>) {
    w.i64(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<M, Value>) {
    w.raw(write(v));
  } else if constexpr (is_optional<M>::value) {
    // Omission is possible only for a keyed field, which write_fields handles. An empty optional
    // that gets here, such as a list item, is written as null and so keeps its place.
    if (v.has_value())
      write_any(w, *v);
    else
      w.null();
  } else if constexpr (is_vector<M>::value) {
    w.begin_array();
    for (const auto& item : v) write_any(w, item);
    w.end_array();
  } else if constexpr (IsRecord<M>) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  } else {
    static_assert(sizeof(M) == 0, "unsupported member type in a record");
  }
}

}  // namespace detail

// Reads a body or a file: one value with only blanks around it.
template <typename T>
Result<T> read_body(std::string_view text) {
  detail::Cursor c(text);
  T out{};
  CV_TRY_VOID(detail::read_text(c, out));
  // peek_ws() gives -1 at the end of the text, so anything but blanks after the value is an error,
  // even another well-formed value.
  if (c.peek_ws() != -1) return fail(c.error_peek("trailing characters"));
  return out;
}

// Reads an already-parsed command argument. Objects are read as maps: keys
// in byte order, a repeated key's last value; errors carry no position.
template <typename T>
Result<T> read_value(const Value& v) {
  T out{};
  CV_TRY_VOID(detail::read_tree(v, out));
  return out;
}

template <typename T>
void write_record(Writer& w, const T& v) {
  detail::write_any(w, v);
}

// Compact JSON of a record, a list, or any member type.
template <typename T>
std::string to_json(const T& v) {
  Writer w;
  detail::write_any(w, v);
  return w.take();
}

// The same as a value tree, for callers that build on it.
template <typename T>
Value to_value(const T& v) {
  // Goes through text, so the tree follows the same omit and null rules as the written JSON, at
  // the cost of writing and parsing it once.
  auto parsed = parse(to_json(v));
  if (!parsed) return Value::null();  // cannot happen: the writer's own output
  clear_offsets(*parsed);
  // The return type differs from that of `parsed`, so without the move the whole tree would be
  // copied.
  return std::move(*parsed);
}

}  // namespace corvane::json
