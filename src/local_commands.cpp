/*
 * Wraps values read from the call's local state as answers; the two audit handlers unwrap a result
 * first, so only a successful read reaches answer().
 */
#include "local_commands.hpp"

#include "audit.hpp"
#include "state.hpp"

namespace corvane::local {

using commands::Answer;
using commands::Call;
using commands::answer;

Answer api_base_command(const Call& call) { return answer(api_base(*call.state)); }

Answer recent_audit_command(const Call& call) {
  auto rows = CV_TRY(recent_audit(call.state->audit));
  return answer(rows);
}

Answer export_audit_json_command(const Call& call) {
  auto text = CV_TRY(export_audit_json(call.state->audit));
  return answer(text);
}


}  // namespace corvane::local
