/*
 * Filters log events and formats each one that passes as a single line. parse_filter turns the
 * directive text into a list, init() stores it in a process-wide pipeline, and emit() checks that
 * list, builds the line and hands it to the capture function or the output stream, then passes the
 * event to the crash layer. One mutex guards the pipeline, so events from several threads come out
 * as whole lines. Logging before init() works with the defaults: errors only, in colour, on
 * standard output.
 */
#include "log.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "json.hpp"
#include "text.hpp"  // valid_utf8

namespace corvane::log {
namespace {

// Shared by every function below; mu must be held to read or change the other fields.
struct Pipeline {
  std::mutex mu;
  std::vector<Directive> directives;  // empty: errors only
  Level max_level = Level::Error;     // most verbose level any directive enables
  bool colour = true;
  std::FILE* out = stdout;
  std::function<void(const Event&)> crash_layer;
  std::function<void(std::string_view)> capture;
  bool initialised = false;
};

// A function-local static is built on first use, and that is thread-safe, so code running before
// init() can already log.
Pipeline& pipeline() {
  static Pipeline p;
  return p;
}

// Folds ASCII case only, so "WARN" and "Warn" both parse; an empty or unknown word, a digit
// included, gives nullopt.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_module(std::string_view m) {
  // Refusing the empty name makes "=debug" an invalid directive instead of a bare level for every
  // target.
  if (m.empty()) return false;
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A module directive covers its own target and every target below it.
bool module_matches(std::string_view module, std::string_view target) {
  if (target.size() < module.size() || target.substr(0, module.size()) != module) return false;
  // The "::" test keeps whole path segments: "net" covers "net" and "net::tls", but not "network",
  // where the next two characters are "wo".
  return target.size() == module.size() || target.substr(module.size(), 2) == "::";
}

// The caller must hold p.mu, since the directive list is walked in place and `best` points into
// it.
bool enabled_locked(const Pipeline& p, Level level, std::string_view target) {
  if (p.directives.empty()) return level == Level::Error;
  // The most specific matching directive decides; a bare level is the fallback.
  const Directive* best = nullptr;
  for (const auto& d : p.directives) {
    if (d.module.empty()) {
      // Taken only while nothing else has matched, so a bare level never displaces a module
      // directive, and of two bare levels the first stays.
      if (best == nullptr) best = &d;
    } else if (module_matches(d.module, target)) {
      // A bare level has length 0 and so loses to a matching module. With `<=`, the later of two
      // equally long modules wins.
      if (best == nullptr || best->module.size() <= d.module.size()) best = &d;
    }
  }
  // Once there are directives, a target that none of them covers is silent, errors included:
  // "net=debug" alone drops an error from "oauth".
  if (best == nullptr) return false;
  // Severer levels have smaller numbers: under Debug (3) an Info event (2) passes and a Trace
  // event (4) does not.
  return static_cast<int>(level) <= static_cast<int>(best->level);
}

// Names are padded to five characters so that the targets line up.
const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The part of the current second lost in the cast, printed as six digits: 0.25 s becomes 250000.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

// Where char is signed, bytes of non-ASCII UTF-8 are negative; without the cast they would count
// as below 0x20 and be escaped.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

// A control character as text, so nothing from outside (a server's error
// text, a file's content) reaches the terminal as an escape sequence or
// splits one event over two lines: \n, \r and \t by name, every other C0
// control and DEL as \xNN.
void append_control(std::string& out, char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      auto u = static_cast<unsigned char>(c);
      out += "\\x";
      // High half first: the escape byte 0x1b gives '1', then 'b', and prints as the four
      // characters \x1b.
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
}

void append_message(std::string& out, std::string_view m) {
  for (char c : m) {
    if (is_control(c))
      append_control(out, c);
    else
      out.push_back(c);
  }
}

// Field values with blanks, quotes or control characters are quoted so one
// event stays one line.
void append_value(std::string& out, std::string_view v) {
  // An empty value starts as not plain, so it prints as "" and not as a bare `name=`.
  bool plain = !v.empty();
  for (char c : v)
    if (c == ' ' || c == '"' || c == '=' || is_control(c)) plain = false;
  if (plain) {
    out += v;
    return;
  }
  out.push_back('"');
  // Backslashes are doubled only in this quoted form; a plain value keeps them single. The value a
  // "b" comes out as "a \"b\"".
  for (char c : v) {
    if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else if (is_control(c))
      append_control(out, c);
    else
      out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

// Bad directives are left out and the rest still apply. `notes` may be null, which drops the
// notes; empty pieces, as in "info,,", are skipped without one.
std::vector<Directive> parse_filter(std::string_view directives_text, std::vector<std::string>* notes) {
  std::vector<Directive> out;
  while (true) {
    auto comma = directives_text.find(',');
    std::string_view part = trim(directives_text.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      std::optional<Directive> d;
      if (eq == std::string_view::npos) {
        if (auto l = parse_level(part)) d = Directive{"", *l};
      } else {
        auto module = trim(part.substr(0, eq));
        // Only the first '=' splits, so "a=b=debug" has the level text "b=debug" and is refused.
        auto level = trim(part.substr(eq + 1));
        auto l = parse_level(level);
        if (l && valid_module(module)) d = Directive{std::string(module), *l};
      }
      if (d) {
        out.push_back(*d);
      } else if (notes) {
        notes->push_back("ignoring invalid log filter directive `" + std::string(part) + "`");
      }
    }
    if (comma == std::string_view::npos) break;
    directives_text.remove_prefix(comma + 1);
  }
  return out;
}

void init() {
  auto& p = pipeline();
  std::vector<std::string> notes;
  std::vector<Directive> directives;
  // A value that is not valid UTF-8 counts as unset, for both variables.
  if (const char* v = std::getenv("CORVANE_LOG"); v != nullptr && *v != '\0' && text::valid_utf8(v))
    directives = parse_filter(v, &notes);
  const char* nc = std::getenv("NO_COLOR");
  {
    std::lock_guard lock(p.mu);
    p.directives = std::move(directives);
    p.colour = nc == nullptr || *nc == '\0' || !text::valid_utf8(nc);
    p.initialised = true;
  }
  // Written straight to stderr after the lock is released, because emit() would put them through
  // the very filter they are about.
  for (const auto& n : notes) std::fprintf(stderr, "%s\n", n.c_str());
}

void set_output(std::FILE* out) {
  auto& p = pipeline();
  std::lock_guard lock(p.mu);
  p.out = out;
}

void set_crash_layer(std::function<void(const Event&)> layer) {
  auto& p = pipeline();
  std::lock_guard lock(p.mu);
  p.crash_layer = std::move(layer);
}

// An installed capture takes the place of the output stream; passing an empty function restores
// writing.
void set_capture(std::function<void(std::string_view)> capture) {
  auto& p = pipeline();
  std::lock_guard lock(p.mu);
  p.capture = std::move(capture);
}

bool enabled(Level level, std::string_view target) {
  auto& p = pipeline();
  std::lock_guard lock(p.mu);
  return enabled_locked(p, level, target);
}

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  auto& p = pipeline();
  // Copied under the lock but called after it, so the layer may itself log without blocking on a
  // mutex this thread already holds.
  std::function<void(const Event&)> crash;
  {
    std::lock_guard lock(p.mu);
    if (!enabled_locked(p, level, target)) return;
    std::string line = timestamp();
    line.push_back(' ');
    if (p.colour) line += level_colour(level);
    line += level_name(level);
    if (p.colour) line += "\x1b[0m";
    line.push_back(' ');
    if (p.colour) line += "\x1b[2m";
    line += target;
    line.push_back(':');
    if (p.colour) line += "\x1b[0m";
    line.push_back(' ');
    append_message(line, message);
    for (const auto& f : fields) {
      line.push_back(' ');
      if (p.colour) line += "\x1b[3m";
      line += f.name;
      if (p.colour) line += "\x1b[0m";
      line.push_back('=');
      append_value(line, f.value);
    }
    if (p.capture) {
      // Runs with the lock held, so a capture function must not log or call a setter here:
      // std::mutex is not recursive. The line comes without its newline.
      p.capture(line);
    } else {
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), p.out);
      std::fflush(p.out);
    }
    crash = p.crash_layer;
  }
  // The event carries the unescaped message and only views and a reference into the caller's
  // arguments; a layer that keeps it past this call must copy them.
  if (crash) crash(Event{level, target, message, fields});
}

}  // namespace corvane::log
