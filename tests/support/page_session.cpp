#include "support/page_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace corvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string describe(const ProbeReply& r) { return r.received ? r.line : std::string("<no reply>"); }

std::string PageSession::js(std::string_view body) {
  ProbeReply r = probe_.eval(body);
  EXPECT_TRUE(r.ok) << body << " -> " << describe(r) << "\n" << diagnostics();
  return r.ok ? json::write(r.value) : "<" + describe(r) + ">";
}

bool PageSession::wait(std::string_view condition, std::chrono::milliseconds timeout) {
  return probe_.wait_js("return " + std::string(condition), timeout).ok;
}

void PageSession::shot(std::string_view name) {
  const char* dir = std::getenv("CORVANE_SHOT_DIR");
  fs::path folder = dir != nullptr && *dir != '\0' ? fs::path(dir) : fallback_;
  fs::create_directories(folder);
  fs::path png = folder / (std::string(name) + ".png");
  ASSERT_TRUE(probe_
                  .wait_js("return document.getAnimations().every(a => a.playState !== 'running' || "
                           "a.effect?.getTiming().iterations === Infinity)",
                           10s)
                  .ok);
  ProbeReply r = probe_.call(R"({"shot":"tray","png":)" + json_quoted(png.string()) + "}");
  ASSERT_TRUE(r.ok) << describe(r);
  EXPECT_EQ(read_file(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

std::string PageSession::diagnostics() const {
  return "--- probe output:\n" + probe_.transcript() + "--- probe stderr:\n" + probe_.stderr_text();
}

}  // namespace corvane::testing
