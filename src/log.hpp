#pragma once
// Structured, levelled log events: one line per event with UTC time, level,
// target, message and named fields. The level filter is read once from
// CORVANE_LOG ("level" or "module=level" directives, comma-separated); with no
// valid directive only errors pass. What passes the filter also reaches the
// crash-report layer, once one is installed.
//
// Never put a password, a token, an Authorization header or an e-mail address
// in a message or field.

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace corvane::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

// The `e` field: an error in its debug form (message and causes).
inline Field e(const Error& err) { return {"e", err.debug()}; }

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const Fields& fields;
};

// Reads CORVANE_LOG and NO_COLOR. Called once at start; later calls re-read
// (tests use that). Bad directives each get a one-line note on stderr.
void init();
// Where lines go (standard output by default; the test driver uses stderr).
void set_output(std::FILE* out);
// The seam for crash reporting: sees every event the filter passed.
void set_crash_layer(std::function<void(const Event&)> layer);
// Captures formatted lines instead of writing them (tests).
void set_capture(std::function<void(std::string_view line)> capture);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

// Parses one directive list; exposed for tests. Returns the notes for the
// directives that did not parse.
struct Directive {
  std::string module;  // empty: applies to every target
  Level level;
};
std::vector<Directive> parse_filter(std::string_view directives_text, std::vector<std::string>* notes);

inline void error(std::string_view target, std::string_view msg, const Fields& f = {}) { emit(Level::Error, target, msg, f); }
inline void warn(std::string_view target, std::string_view msg, const Fields& f = {}) { emit(Level::Warn, target, msg, f); }
inline void info(std::string_view target, std::string_view msg, const Fields& f = {}) { emit(Level::Info, target, msg, f); }
inline void debug(std::string_view target, std::string_view msg, const Fields& f = {}) { emit(Level::Debug, target, msg, f); }
inline void trace(std::string_view target, std::string_view msg, const Fields& f = {}) { emit(Level::Trace, target, msg, f); }

}  // namespace corvane::log
