/*
 * Puts replies finished in any order back into call order: pending_ is a sliding window of
 * optional lines, and a slot's index in it is slot minus first_. write_ runs with mu_ held, so it
 * must not call back into the queue.
 */
#include "reply_queue.hpp"

#include "json.hpp"

namespace corvane::tools {

ReplyQueue::ReplyQueue(std::function<void(std::string_view line)> write) : write_(std::move(write)) {}

ReplyQueue::Slot ReplyQueue::reserve() {
  std::lock_guard lock(mu_);
  pending_.emplace_back();
  return first_ + pending_.size() - 1;
}

// With slots 5 to 7 pending, completing 6 only stores it; completing 5 then writes both and moves
// first_ to 7.
void ReplyQueue::complete(Slot slot, std::string line) {
  std::lock_guard lock(mu_);
  if (slot < first_ || slot - first_ >= pending_.size()) return;  // not ours, or answered twice
  auto& entry = pending_[slot - first_];
  if (entry) return;
  entry = std::move(line);
  while (!pending_.empty() && pending_.front()) {
    write_(*pending_.front());
    pending_.pop_front();
    ++first_;
  }
  drained_.notify_all();
}

void ReplyQueue::notice(std::string_view line) {
  std::lock_guard lock(mu_);
  write_(line);
}

void ReplyQueue::wait_all() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return pending_.empty(); });
}

void ReplyQueue::wait_written(Slot slot) {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this, slot] { return slot < first_; });
}

// A non-empty result is pasted in unescaped, so it must already be JSON.
std::string reply_line(const Answer& answer) {
  std::string out;
  if (answer) {
    out = "{\"ok\":";
    out += answer->empty() ? std::string_view("null") : std::string_view(*answer);
    out += '}';
  } else {
    out = "{\"err\":";
    json::append_string(out, answer.error().display());
    out += '}';
  }
  return out;
}

}  // namespace corvane::tools
