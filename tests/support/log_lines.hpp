#pragma once
// The log capture under its earlier name, for tests written against it; new
// tests use `LogCapture` from support/log_capture.hpp.

#include <set>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace corvane::testing {

// The events of one target at info and above, read by `take()`.
struct LogLines {
  LogLines(std::string target, std::set<std::string> unvalued)
      : target_(std::move(target)), unvalued_(std::move(unvalued)) {}
  std::vector<std::string> take() { return capture_.take(target_, unvalued_); }

 private:
  LogCapture capture_{"info"};
  std::string target_;
  std::set<std::string> unvalued_;
};

}  // namespace corvane::testing
