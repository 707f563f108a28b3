#pragma once
// Everything the log writes while this lives: the formatted lines and the
// events behind them, under a level filter of the test's choosing. Restores
// the environment's filter afterwards.
//
//   LogCapture log("info");
//   ... run the code ...
//   EXPECT_EQ(log.take("oauth", {"e"}), (std::vector<std::string>{"WARN token exchange failed [e]"}));
//   EXPECT_EQ(log.messages("WARN", "heartbeat"), (std::vector<std::string>{"beat failed"}));

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"
#include "support/test_env.hpp"

namespace corvane::testing {

class LogCapture {
 public:
  struct Event {
    log::Level level;
    std::string target;
    std::string message;
    log::Fields fields;
  };

  // `filter` and `no_color` become CORVANE_LOG and NO_COLOR (nullptr: unset);
  // lines come without colour unless the test asks for the colour rule.
  explicit LogCapture(const char* filter = "debug", const char* no_color = "1");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole formatted lines, in order.
  std::vector<std::string> lines() const;
  std::vector<Event> events() const;

  // The messages logged by `target` at `level` ("WARN", "INFO", "DEBUG"), in
  // order, without their fields.
  std::vector<std::string> messages(std::string_view level, std::string_view target = "heartbeat") const;

  // The first whole line that holds `needle`.
  std::optional<std::string> find(std::string_view needle) const;

  // The events of `target` as "LEVEL message [field=value,...]"; the values of
  // the fields named in `unvalued` (errors, ids) are left out so that lines
  // compare exactly. Forgets everything captured so far.
  std::vector<std::string> take(std::string_view target, const std::set<std::string>& unvalued = {});

 private:
  std::optional<EnvVar> filter_;
  std::optional<EnvVar> no_color_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<Event> events_;
};

}  // namespace corvane::testing
