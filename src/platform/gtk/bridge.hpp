#pragma once
// The shell operations a page may call through the bridge, by name. Each
// runs on the main thread and answers the JSON text of its result.

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "platform/gtk/shell.hpp"

namespace corvane::gtk {

struct OpCall {
  Shell& shell;
  Window& window;  // the calling window
  std::string_view name;
  const json::Value& args;  // an object, possibly empty
};

// Runs a granted operation: its answer, or "Command <op> is not supported on
// this platform" when this shell has no use for it.
Result<std::string> run_operation(const OpCall& call);

std::string unsupported_text(std::string_view op);

}  // namespace corvane::gtk
