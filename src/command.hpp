#pragma once
// What a command body sees: the call, the argument readers and the answer
// helpers. Every module that owns commands includes only this; the bridge
// (src/bridge/) holds the table and the dispatcher on top of it.
//
// A body reads its own arguments, in order, with the readers below, so the
// first key read is the one a refusal names:
//
//   Result<std::string> sync_activity_command(const commands::Call& call) {
//     auto today_active = CV_TRY(commands::arg_u32(call, "todayActive"));
//     auto task_active = CV_TRY(commands::arg_opt_u32(call, "taskActive"));
//     ...
//     return commands::answer_null();
//   }
//
// and answers the JSON text of its result ("null" when it has none).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "record.hpp"

namespace corvane {

class AppHandle;
struct AppState;

namespace commands {

// One page call as the shell hands it over.
struct Call {
  std::string name;
  // Normally one JSON object whose keys are the argument keys.
  json::Value payload = json::Value::object();
  // The shell delivered raw bytes: no keyed argument can be read.
  bool raw = false;
  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> app;
};

// The JSON text of the result, or the error whose display text the page sees.
using Answer = Result<std::string>;
// Answers the call; the dispatcher calls it exactly once per handled call.
using Responder = std::function<void(Answer)>;

// A command's body: reads its arguments from the call and answers once.
using Body = Answer (*)(const Call&);

// ---------------------------------------------------------------------------
// Argument readers. Each refuses with
// "invalid args `<key>` for command `<command>`: <reason>".

Error invalid_args(const Call& call, std::string_view key, std::string_view reason);

namespace detail {
// The value under `key` (the last one when the key repeats: the payload is a
// map), nullptr when absent or when the payload is not an object. Fails only
// for a raw payload.
Result<const json::Value*> find_arg(const Call& call, std::string_view key);
}  // namespace detail

// A required argument read by `read` (a `Result<T>(const json::Value&)`),
// for a record whose argument form has rules of its own.
template <typename T, typename Reader>
Result<T> arg_read(const Call& call, std::string_view key, Reader&& read) {
  const json::Value* v = CV_TRY(detail::find_arg(call, key));
  if (v == nullptr)
    return fail(invalid_args(call, key, "command " + call.name + " missing required key " + std::string(key)));
  Result<T> r = read(*v);
  if (!r) return fail(invalid_args(call, key, r.error().display()));
  return r;
}

// A required argument of any type the record readers know.
template <typename T>
Result<T> arg_value(const Call& call, std::string_view key) {
  return arg_read<T>(call, key, [](const json::Value& v) { return json::read_value<T>(v); });
}

// An optional argument: an absent key or null is none.
template <typename T>
Result<std::optional<T>> arg_opt_value(const Call& call, std::string_view key) {
  const json::Value* v = CV_TRY(detail::find_arg(call, key));
  if (v == nullptr) return std::optional<T>{};
  auto r = json::read_value<std::optional<T>>(*v);
  if (!r) return fail(invalid_args(call, key, r.error().display()));
  return r;
}

inline Result<std::string> arg_text(const Call& call, std::string_view key) { return arg_value<std::string>(call, key); }
inline Result<bool> arg_bool(const Call& call, std::string_view key) { return arg_value<bool>(call, key); }
inline Result<std::uint32_t> arg_u32(const Call& call, std::string_view key) {
  return arg_value<std::uint32_t>(call, key);
}
inline Result<std::optional<std::string>> arg_opt_text(const Call& call, std::string_view key) {
  return arg_opt_value<std::string>(call, key);
}
inline Result<std::optional<std::uint32_t>> arg_opt_u32(const Call& call, std::string_view key) {
  return arg_opt_value<std::uint32_t>(call, key);
}
// A record argument: an object under the record's own field names, or an
// array of its field values in declaration order.
template <typename T>
Result<T> arg_record(const Call& call, std::string_view key) {
  return arg_value<T>(call, key);
}

// ---------------------------------------------------------------------------
// Answers.

inline Answer answer_null() { return std::string("null"); }

// The compact JSON of a text, boolean, record or list.
template <typename T>
Answer answer(const T& v) {
  return json::to_json(v);
}

}  // namespace commands
}  // namespace corvane
