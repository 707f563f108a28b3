#pragma once

// What the desktop tests share: the agent's stored settings and session
// written before it starts, and a fixture that gives each test its own HOME,
// its own X server and the probe on them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/driver_process.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"

namespace corvane::testing {

// The settings a test stores for the agent; state.json as the agent writes it.
struct StoredState {
  std::optional<std::string> team_id = "team-1";
  bool widget_visible = false;
  bool tray_detached = false;
  bool online = true;
  std::optional<std::string> locale;
};
std::string state_json(const StoredState& state);
void store_state(const std::filesystem::path& data_dir, const StoredState& state = {});
// A signed-in session: the refresh token and the settings.
void store_session(const std::filesystem::path& data_dir, const StoredState& state = {});

std::vector<RecordedRequest> requests_to(const HttpServer& server, std::string_view path);

// A backend for a signed-in agent that only needs to stay signed in: it
// refreshes the session and takes heartbeats; anything else is a 404.
HttpReply session_backend(const RecordedRequest& r);

// The probe's transcript and standard error, for a failure's message.
std::string probe_diagnostics(const Probe* probe);

#ifdef CORVANE_PROBE_PATH
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(CORVANE_PROBE_PATH))
      GTEST_SKIP() << "the desktop shell was not built (" << CORVANE_PROBE_PATH << ")";
  }
  // The agent ends before the servers it talks to, which a test's own
  // fixture holds and would otherwise destroy first.
  void TearDown() override { probe.reset(); }

  std::filesystem::path data_dir() const { return home.data_dir(); }

  // The agent against `api_url` on this test's X server (started on first
  // use), with `extra` on top of the desktop test environment.
  Probe& start_probe(std::string_view api_url, const EnvOverlay& extra = {},
                     const std::filesystem::path& program = CORVANE_PROBE_PATH) {
    if (!x) x = std::make_unique<XServer>();
    EnvOverlay env = desktop_env(home.root, api_url, x->display());
    for (const auto& [name, value] : extra) env[name] = value;
    probe = std::make_unique<Probe>(program, env);
    EXPECT_TRUE(probe->running());
    return *probe;
  }

  std::string diagnostics() const { return probe_diagnostics(probe.get()); }

  ScratchHome home;
  std::unique_ptr<XServer> x;
  std::unique_ptr<Probe> probe;
};
#endif

}  // namespace corvane::testing
