#pragma once
// The agent fixture under its earlier name, for tests written against it;
// new tests use `Agent` from support/agent.hpp.

#include <string>
#include <vector>

#include "auth.hpp"
#include "bridge/dispatch.hpp"
#include "json.hpp"
#include "support/agent.hpp"

namespace corvane::testing {

struct CommandAgent : Agent {
  // Here every request reads "METHOD target", as it always has.
  std::vector<std::string> paths() const { return calls(); }
};

}  // namespace corvane::testing
