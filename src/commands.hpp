#pragma once
// The command bridge between the pages and the core. One table lists every
// command by name with its mode and body; the dispatcher matches a page call
// against it, runs sync bodies on the calling thread and task bodies on the
// runtime, and answers each call exactly once.
//
// A body reads its own arguments, in order, with the readers below, so the
// first key read is the one a refusal names:
//
//   Result<std::string> sync_activity_body(const commands::Call& call) {
//     auto today_active = CV_TRY(commands::arg_u32(call, "todayActive"));
//     auto task_active = CV_TRY(commands::arg_opt_u32(call, "taskActive"));
//     ...
//     return commands::answer_null();
//   }
//
// and answers the JSON text of its result ("null" when it has none).

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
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

enum class Mode { Sync, Task };

using Body = Answer (*)(const Call&);

struct Row {
  std::string_view name;
  Mode mode;
  // nullptr while the command's body is not built yet: the name then counts
  // as unknown, exactly as a name outside the table.
  Body body;
};

// Looks names up by length first: a name of a length no command has is
// refused without a comparison, any other after a handful of byte compares.
// Never allocates.
class CommandIndex {
 public:
  static constexpr std::size_t kMaxLen = 32;
  static constexpr std::size_t kPerLen = 5;

  constexpr explicit CommandIndex(std::span<const Row> rows) : rows_(rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::size_t len = rows[i].name.size();
      if (len > kMaxLen || counts_[len] == kPerLen) throw std::length_error("command table does not fit the index");
      slots_[len][counts_[len]++] = static_cast<std::uint8_t>(i);
    }
  }

  // The row whose name matches byte for byte, or nullptr.
  constexpr const Row* find(std::string_view name) const {
    if (name.size() > kMaxLen) return nullptr;
    for (std::size_t k = 0; k < counts_[name.size()]; ++k) {
      const Row& row = rows_[slots_[name.size()][k]];
      if (row.name == name) return &row;
    }
    return nullptr;
  }

  std::span<const Row> rows() const { return rows_; }

 private:
  std::span<const Row> rows_;
  std::array<std::array<std::uint8_t, kPerLen>, kMaxLen + 1> slots_{};
  std::array<std::uint8_t, kMaxLen + 1> counts_{};
};

// Every command of the bridge, built or not.
const CommandIndex& command_index();

// Handles one call when its name is a built command of `index`: a sync body
// has answered when this returns, a task body answers from its task. False
// (and nothing answered) for any other name; the shell then refuses the call
// with `not_found_text`.
bool dispatch(const CommandIndex& index, const Call& call, Responder respond);
bool dispatch(const Call& call, Responder respond);

// "Command <name> not found"
std::string not_found_text(std::string_view name);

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

// ---------------------------------------------------------------------------
// Answers in call order, for a line-oriented bridge (corvane-cmd): each call
// reserves its reply line when it arrives; a line is written once it and all
// earlier ones are complete, however the calls finish. Other lines (notices)
// are written at once. Every line goes through one writer under one lock, so
// lines never interleave.
class ReplyQueue {
 public:
  using Slot = std::uint64_t;

  explicit ReplyQueue(std::function<void(std::string_view line)> write);

  Slot reserve();
  // Any thread; writes every reply that is now ready.
  void complete(Slot slot, std::string line);
  void notice(std::string_view line);
  // Blocks until every reserved reply has been written.
  void wait_all();

 private:
  std::function<void(std::string_view)> write_;
  std::mutex mu_;
  std::condition_variable drained_;
  Slot first_ = 0;  // slot number of pending_.front()
  std::deque<std::optional<std::string>> pending_;
};

// {"ok":<result>} or {"err":"<display text>"}.
std::string reply_line(const Answer& answer);

}  // namespace commands
}  // namespace corvane
