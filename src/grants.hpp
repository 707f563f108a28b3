#pragma once
// Which shell operations a page may call, per window. The agent's own
// commands are not checked here: every window may call all of them. Shell
// operations (window control, events, the updater, process restart, ...) are
// named `family.operation` and are allowed only through the grant table built
// into the agent; everything else, unknown names included, is refused with
// the same text, so a page cannot tell a refused operation from a missing one.

#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane::grants {

// Local: a page served by the agent itself (our scheme, or the dev URL in a
// dev build). Remote: anything else; no grant holds for it.
enum class Context { Local, Remote };

// Every operation the shell knows, granted or refused.
struct Operation {
  std::string_view name;
  bool granted;
};

// One table, `family.operation` names, grouped by family.
std::span<const Operation> operations();

// The names of the granted operations, in the order of operations().
std::span<const std::string_view> granted();

// Success when a grant for (op, context) lists `window_label`; otherwise fails
// with "Command <op> not allowed by ACL" (op as sent).
Result<void> check(std::string_view op, std::string_view window_label, Context context);

std::string refusal_text(std::string_view op);

}  // namespace corvane::grants
