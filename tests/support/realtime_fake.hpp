#pragma once
// The realtime service for GUI tests: tests/support/realtime_fake.mjs run
// by node on 127.0.0.1 with an ephemeral port, so the agent's pages reach a
// real socket through CORVANE_SUPABASE_URL. Every frame the service receives
// is kept; broadcasts are sent on request.
//
//   corvane::testing::RealtimeFake rt(CORVANE_SOURCE_DIR "/tests/support/realtime_fake.mjs");
//   env["CORVANE_SUPABASE_URL"] = rt.url();
//   rt.wait_frame("phx_join");
//   rt.broadcast("realtime:team:t1", "presence_changed", R"({"user_id":"u2","status":"online"})");

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json.hpp"
#include "support/desktop_session.hpp"

namespace corvane::testing {

class RealtimeFake {
 public:
  // Throws std::runtime_error when the service does not come up.
  explicit RealtimeFake(const std::string& script);
  ~RealtimeFake();
  RealtimeFake(const RealtimeFake&) = delete;
  RealtimeFake& operator=(const RealtimeFake&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Sends a broadcast to every client joined to `topic`; answers how many got it.
  int broadcast(std::string_view topic, std::string_view event, std::string_view payload_json);

  // The received frames ([join_ref, ref, topic, event, payload]) whose event is `event`.
  std::vector<json::Value> frames(std::string_view event) const;
  // The first frame with `event`, waiting for it.
  std::optional<json::Value> wait_frame(std::string_view event,
                                        std::chrono::milliseconds timeout = kDesktopDeadline) const;

 private:
  void read_loop();
  std::optional<json::Value> next_line_where(const std::function<bool(const json::Value&)>& pred,
                                             std::chrono::milliseconds timeout) const;

  ProcessGroup process_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<json::Value> lines_;
  bool ended_ = false;
};

}  // namespace corvane::testing
