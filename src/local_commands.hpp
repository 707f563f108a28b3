#pragma once
// Commands answered from local state alone: the API base the client was
// built with, and the two reads of the audit log.

#include "command.hpp"

namespace corvane::local {

commands::Answer api_base_command(const commands::Call& call);
commands::Answer recent_audit_command(const commands::Call& call);
commands::Answer export_audit_json_command(const commands::Call& call);

}  // namespace corvane::local
