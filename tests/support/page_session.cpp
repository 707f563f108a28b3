/*
 * Sends scripts and snapshot requests to a probe and turns its replies into test results. Failed
 * scripts and snapshots are reported through gtest, while a wait only answers true or false and
 * leaves the judgement to the caller.
 */
#include "support/page_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace corvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string PageSession::js(std::string_view body) {
  ProbeReply r = probe_.eval(body);
  EXPECT_TRUE(r.ok) << body << " -> " << reply_line(r) << "\n" << diagnostics();
  // EXPECT lets the test go on, so a failure still needs a return value: the failed reply's text
  // instead of JSON.
  return r.ok ? json::write(r.value) : failed_reply(r);
}

bool PageSession::wait(std::string_view condition, std::chrono::milliseconds timeout) {
  return probe_.wait_js("return " + std::string(condition), timeout).ok;
}

fs::path shot_folder(const fs::path& fallback) {
  const char* dir = std::getenv("CORVANE_SHOT_DIR");
  // An empty variable counts as unset.
  fs::path folder = dir != nullptr && *dir != '\0' ? fs::path(dir) : fallback;
  fs::create_directories(folder);
  return folder;
}

void write_shot(Probe& probe, std::string_view label, const fs::path& png) {
  ProbeReply r = probe.call(R"({"shot":)" + json_quoted(label) + R"(,"png":)" + json_quoted(png.string()) + "}");
  ASSERT_TRUE(r.ok) << reply_line(r);
  // The eight bytes every PNG file starts with.
  EXPECT_EQ(read_file(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

void PageSession::shot(std::string_view name) {
  fs::path png = shot_folder(fallback_) / (std::string(name) + ".png");
  // Endless animations are let through, since waiting for them would always time out. ASSERT
  // leaves this function, so no picture is taken of a page still moving.
  ASSERT_TRUE(probe_
                  .wait_js("return document.getAnimations().every(a => a.playState !== 'running' || "
                           "a.effect?.getTiming().iterations === Infinity)",
                           10s)
                  .ok);
  write_shot(probe_, "tray", png);
}

std::string PageSession::diagnostics() const {
  return "--- probe output:\n" + probe_.transcript() + "--- probe stderr:\n" + probe_.stderr_text();
}

}  // namespace corvane::testing
