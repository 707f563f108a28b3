#pragma once
// The desktop shell's own commands: windows, the browser, the popover's pin,
// the tray menu's language and notifications. Window requests are best effort
// throughout: a failed one is dropped and the next step runs.

#include <atomic>
#include <string>
#include <string_view>

#include "command.hpp"
#include "app_handle.hpp"

namespace corvane {

struct AppState;

namespace shell {

// The trimmed text when it is an http or https address with a dotted host;
// otherwise "invalid url", "unsupported url scheme" or "invalid url host".
Result<std::string> checked_web_url(std::string_view text);

commands::Answer open_url_command(const commands::Call& call);
commands::Answer open_dashboard_command(const commands::Call& call);
commands::Answer hide_window_command(const commands::Call& call);
commands::Answer toggle_widget_command(const commands::Call& call);
commands::Answer set_tray_detached_command(const commands::Call& call);
commands::Answer is_tray_detached_command(const commands::Call& call);
commands::Answer set_tray_locale_command(const commands::Call& call);
commands::Answer notify_update_ready_command(const commands::Call& call);

}  // namespace shell
}  // namespace corvane
