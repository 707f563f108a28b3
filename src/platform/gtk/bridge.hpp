#pragma once
// The shell operations a page may call through the bridge, by name. Each
// runs on the main thread and answers the JSON text of its result.

#include <functional>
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

using OpDone = std::function<void(Result<std::string>)>;

// Runs a granted operation and hands `done` its answer, or "Command <op> is
// not supported on this platform" when this shell has no use for it. Most
// answer before this returns; `done` may also run later on another thread.
void run_operation(const OpCall& call, OpDone done);

std::string unsupported_text(std::string_view op);

}  // namespace corvane::gtk
