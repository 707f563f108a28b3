#pragma once
// The task, team-data, standup and realtime commands: what the pages call to
// pick, import, create and clear the current task, look tasks up, read the
// team's bootstrap, read and save the standup, set the profile locale and
// get a realtime token.

#include "command.hpp"

namespace corvane::tasks {

commands::Answer select_task_command(const commands::Call& call);
commands::Answer import_and_select_task_command(const commands::Call& call);
commands::Answer create_and_select_manual_task_command(const commands::Call& call);
commands::Answer clear_task_command(const commands::Call& call);
commands::Answer resume_task_command(const commands::Call& call);
commands::Answer unpause_task_command(const commands::Call& call);
commands::Answer search_tasks_command(const commands::Call& call);
commands::Answer list_suggested_tasks_command(const commands::Call& call);
commands::Answer list_assigned_tasks_command(const commands::Call& call);
commands::Answer fetch_bootstrap_command(const commands::Call& call);
commands::Answer current_status_command(const commands::Call& call);
commands::Answer fetch_standup_command(const commands::Call& call);
commands::Answer save_standup_command(const commands::Call& call);
commands::Answer fetch_transition_config_command(const commands::Call& call);
commands::Answer set_locale_command(const commands::Call& call);
commands::Answer get_realtime_bootstrap_command(const commands::Call& call);

}  // namespace corvane::tasks
