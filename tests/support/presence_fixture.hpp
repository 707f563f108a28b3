#pragma once
// The agent fixture under its earlier presence-test name, for tests written
// against it; new tests use `Agent` (support/agent.hpp) and `LogCapture`
// (support/log_capture.hpp).

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "auth.hpp"
#include "bridge/dispatch.hpp"
#include "json.hpp"
#include "support/agent.hpp"
#include "support/log_capture.hpp"

namespace corvane::testing {

inline HttpReply ok_reply(const RecordedRequest&) { return HttpReply::json(200, "{}"); }

// A backend that takes whatever it is sent; a token that outlives any test's
// clock.
struct PresenceAgent : Agent {
  explicit PresenceAgent(std::optional<std::string> base = std::nullopt)
      : Agent(AgentOptions{.base = std::move(base), .fallback = HttpReply::json(200, "{}")}) {}

  void sign_in(std::string_view team = "team-1") {
    pair(std::string(team), "tok-1", std::chrono::hours(24 * 365));
  }
};

}  // namespace corvane::testing
