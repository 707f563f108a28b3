#pragma once
// JSON-lines framing for the line-oriented drivers (corvane-cmd and
// corvane-probe).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "command.hpp"

namespace corvane::tools {

using commands::Answer;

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
  // Blocks until the reply of `slot` has been written.
  void wait_written(Slot slot);

 private:
  std::function<void(std::string_view)> write_;
  std::mutex mu_;
  std::condition_variable drained_;
  Slot first_ = 0;  // slot number of pending_.front()
  std::deque<std::optional<std::string>> pending_;
};

// {"ok":<result>} or {"err":"<display text>"}.
std::string reply_line(const Answer& answer);

}  // namespace corvane::tools
