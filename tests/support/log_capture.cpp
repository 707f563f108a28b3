/*
 * Captures log output in memory through two hooks, one taking formatted lines and one taking the
 * events behind them. Both hooks append under one mutex, so logging from other threads can go on
 * while a test reads. The readers work on copies made under that lock, and taking events empties
 * both stores at once.
 */
#include "support/log_capture.hpp"

namespace corvane::testing {

LogCapture::LogCapture(const char* filter, const char* no_color) {
  filter_.emplace("CORVANE_LOG", filter);
  no_color_.emplace("NO_COLOR", no_color);
  // Runs after both variables are set, so that the log starts under them; the destructor repeats
  // it once they are restored.
  log::init();
  log::set_capture([this](std::string_view line) {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
  });
  log::set_crash_layer([this](const log::Event& ev) {
    std::lock_guard l(mu_);
    events_.push_back({ev.level, std::string(ev.target), std::string(ev.message), ev.fields});
  });
}

LogCapture::~LogCapture() {
  // The hooks hold `this`, so they are detached before any member goes away.
  log::set_crash_layer(nullptr);
  log::set_capture(nullptr);
  filter_.reset();
  no_color_.reset();
  log::init();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

std::vector<LogCapture::Event> LogCapture::events() const {
  std::lock_guard l(mu_);
  return events_;
}

std::vector<std::string> LogCapture::messages(std::string_view level, std::string_view target) const {
  std::vector<std::string> out;
  // For "WARN" and "heartbeat" the text searched for is " WARN heartbeat: "; the message starts
  // right after it.
  std::string head(1, ' ');
  head.append(level).append(1, ' ').append(target).append(": ");
  for (const std::string& line : lines()) {
    auto at = line.find(head);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + head.size());
    // Only these three field names end the message; any other field stays in the text.
    for (std::string_view field : {" e=", " err=", " gap_secs="})
      if (auto f = rest.find(field); f != std::string::npos) rest.resize(f);
    out.push_back(rest);
  }
  return out;
}

std::optional<std::string> LogCapture::find(std::string_view needle) const {
  for (const std::string& line : lines())
    if (line.find(needle) != std::string::npos) return line;
  return std::nullopt;
}

std::vector<std::string> LogCapture::take(std::string_view target, const std::set<std::string>& unvalued) {
  // Indexed by the numeric value of log::Level, so the order here must follow that enum.
  static const char* kNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::vector<Event> taken;
  {
    std::lock_guard l(mu_);
    // Events of other targets are dropped too. Formatting then runs without the lock.
    taken = std::move(events_);
    events_.clear();
    lines_.clear();
  }
  std::vector<std::string> out;
  for (const Event& ev : taken) {
    if (ev.target != target) continue;
    std::string line = std::string(kNames[static_cast<int>(ev.level)]) + " " + ev.message + " [";
    for (std::size_t i = 0; i < ev.fields.size(); ++i) {
      if (i > 0) line += ",";
      line += ev.fields[i].name;
      // Fields a=1 and b=2 with `unvalued` {b} give "[a=1,b]"; an event without fields ends in
      // "[]".
      if (!unvalued.contains(ev.fields[i].name)) line += "=" + ev.fields[i].value;
    }
    out.push_back(line + "]");
  }
  return out;
}

}  // namespace corvane::testing
