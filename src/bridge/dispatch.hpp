#pragma once
// The command bridge between the pages and the core. One table (table.cpp)
// lists every command by name with its mode and body; the dispatcher matches
// a page call against it, runs sync bodies on the calling thread and task
// bodies on the runtime, and answers each call exactly once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "command.hpp"

namespace corvane::commands {

enum class Mode { Sync, Task };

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

}  // namespace corvane::commands
