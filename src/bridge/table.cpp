// Every command the pages may call, grouped by the module that owns it. A
// row without a body is a command whose module is not built yet; until it is,
// the name is refused like any unknown one. Adding a command is one row here
// and a `*_command` body in its module.

#include "bridge/dispatch.hpp"
#include "heartbeat.hpp"
#include "local_commands.hpp"
#include "oauth.hpp"
#include "desktop/commands.hpp"
#include "sign_in.hpp"
#include "tasks.hpp"

namespace corvane::commands {
namespace {

constexpr Row kRows[] = {
    // session and sign-in
    {"sign_in_with_password", Mode::Task, sign_in::sign_in_with_password_command},
    {"sign_in_with_provider", Mode::Task, oauth::sign_in_with_provider_command},
    {"request_password_reset", Mode::Task, sign_in::request_password_reset_command},
    {"sign_out", Mode::Task, sign_in::sign_out_command},
    {"is_signed_in", Mode::Task, sign_in::is_signed_in_command},
    // presence engine
    {"set_online", Mode::Task, heartbeat::set_online_command},
    {"sync_online_silent", Mode::Sync, heartbeat::sync_online_silent_command},
    {"is_online", Mode::Sync, heartbeat::is_online_command},
    {"set_manual_status", Mode::Task, heartbeat::set_manual_status_command},
    {"force_presence_beat", Mode::Task, heartbeat::force_presence_beat_command},
    {"sync_activity", Mode::Sync, heartbeat::sync_activity_command},
    {"session_activity", Mode::Sync, heartbeat::session_activity_command},
    // tasks, team data, standup and realtime
    {"select_task", Mode::Task, tasks::select_task_command},
    {"import_and_select_task", Mode::Task, tasks::import_and_select_task_command},
    {"create_and_select_manual_task", Mode::Task, tasks::create_and_select_manual_task_command},
    {"clear_task", Mode::Task, tasks::clear_task_command},
    {"resume_task", Mode::Task, tasks::resume_task_command},
    {"unpause_task", Mode::Task, tasks::unpause_task_command},
    {"search_tasks", Mode::Task, tasks::search_tasks_command},
    {"list_suggested_tasks", Mode::Task, tasks::list_suggested_tasks_command},
    {"list_assigned_tasks", Mode::Task, tasks::list_assigned_tasks_command},
    {"fetch_bootstrap", Mode::Task, tasks::fetch_bootstrap_command},
    {"current_status", Mode::Task, tasks::current_status_command},
    {"fetch_standup", Mode::Task, tasks::fetch_standup_command},
    {"save_standup", Mode::Task, tasks::save_standup_command},
    {"fetch_transition_config", Mode::Task, tasks::fetch_transition_config_command},
    {"set_locale", Mode::Task, tasks::set_locale_command},
    {"get_realtime_bootstrap", Mode::Task, tasks::get_realtime_bootstrap_command},
    // local state and the audit log
    {"api_base", Mode::Sync, local::api_base_command},
    {"recent_audit", Mode::Sync, local::recent_audit_command},
    {"export_audit_json", Mode::Sync, local::export_audit_json_command},
    // the desktop shell
    {"open_url", Mode::Sync, shell::open_url_command},
    {"open_dashboard", Mode::Sync, shell::open_dashboard_command},
    {"hide_window", Mode::Sync, shell::hide_window_command},
    {"toggle_widget", Mode::Sync, shell::toggle_widget_command},
    {"set_tray_detached", Mode::Sync, shell::set_tray_detached_command},
    {"is_tray_detached", Mode::Sync, shell::is_tray_detached_command},
    {"set_tray_locale", Mode::Sync, shell::set_tray_locale_command},
    {"notify_update_ready", Mode::Sync, shell::notify_update_ready_command},
};

// Built at compile time: a table that does not fit the index fails the build.
constexpr CommandIndex kIndex{kRows};

}  // namespace

const CommandIndex& command_index() { return kIndex; }

}  // namespace corvane::commands
