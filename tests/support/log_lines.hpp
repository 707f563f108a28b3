#pragma once
// The lines one log target writes while this lives, as
// "LEVEL message [field=value,...]"; the values of the fields named in
// `unvalued` are left out (errors, ids) so a test can compare lines exactly.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"
#include "support/test_env.hpp"

namespace corvane::testing {

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::optional<EnvVar> level;

  LogLines(std::string target, std::set<std::string> unvalued) {
    level.emplace("CORVANE_LOG", "info");
    log::init();
    log::set_capture([](std::string_view) {});
    log::set_crash_layer([this, target, unvalued](const log::Event& ev) {
      if (ev.target != target) return;
      static const char* kNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
      std::string line = std::string(kNames[static_cast<int>(ev.level)]) + " " + std::string(ev.message) + " [";
      for (std::size_t i = 0; i < ev.fields.size(); ++i) {
        if (i > 0) line += ",";
        line += ev.fields[i].name;
        if (!unvalued.contains(ev.fields[i].name)) line += "=" + ev.fields[i].value;
      }
      std::lock_guard l(mu);
      lines.push_back(line + "]");
    });
  }
  ~LogLines() {
    log::set_crash_layer(nullptr);
    log::set_capture(nullptr);
    level.reset();
    log::init();
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::move(lines);
  }
};

}  // namespace corvane::testing
