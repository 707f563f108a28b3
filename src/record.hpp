#pragma once
// Records <-> JSON. Each wire record is a plain struct plus one
// `json::Record<T>` specialisation listing its keys in declaration order;
// the reading and writing rules live here once, not in every record.
//
//   struct RefreshResponse {
//     std::string access_token;
//     std::uint64_t expires_in = 0;
//     std::optional<std::string> refresh_token;
//   };
//   template <> struct corvane::json::Record<RefreshResponse> {
//     static constexpr std::string_view name = "RefreshResponse";
//     static constexpr Absent absent = Absent::Omit;   // or Absent::Null
//     static constexpr auto fields = std::make_tuple(
//         field("access_token", &RefreshResponse::access_token),
//         field("expires_in", &RefreshResponse::expires_in),
//         field("refresh_token", &RefreshResponse::refresh_token));
//   };
//
// Member types: std::string, bool, std::uint32_t, std::uint64_t,
// std::int64_t (also the other fixed-width integers), double,
// std::optional<X>, std::vector<X>, another record, and json::Value (any
// JSON, kept as read and written back as is; required unless defaulted,
// null accepted). A type with rules of its own (a three-state value, say)
// specialises detail::read_text and detail::read_tree for itself.
//
// `absent` may be left out of a Record; it then means Absent::Omit.
//
// `defaulted("key", &T::m)` marks a key that takes the struct's own default
// member value when it is missing (object form) or missing at the end
// (array form). `std::optional` fields are optional: absent and null both
// mean none. Per-field override of the record's Absent policy:
// `field(...).omit_absent()` / `field(...).null_absent()`.
//
// Reading, two modes:
//  - read_body<T>(text): an HTTP body or a file. Errors end with
//    " at line L column C"; a longer array than the record has fields is
//    "trailing characters".
//  - read_value<T>(value): an already-parsed command argument. No position;
//    a longer array is "invalid length N, expected fewer elements in array".
//    An object is read as the map the bridge made of it: keys visited in
//    byte order (the first bad one in that order is named), and of a
//    repeated key only the last value counts.
// Both work for any member type too (read_value<std::uint32_t>(v), ...).
// Error texts: "missing field `k`", "duplicate field `k`",
// "invalid type: <found>, expected <what>", "invalid value: integer `-1`,
// expected u64", "invalid length 1, expected struct X with 2 elements" (or "with 1 element"),
// "trailing characters".
//
// Writing: to_json(v) gives compact JSON, keys in declaration order;
// write_record(w, v) writes into a Writer; to_value(v) gives the tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace corvane::json {

enum class Absent { Omit, Null };

template <typename T>
struct Record;  // specialised per record type

}  // namespace corvane::json

#include "record_impl.hpp"
