#pragma once
// Launch at login, the freedesktop way: an entry in the user's autostart
// folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) that starts
// the agent's executable with no arguments. Nothing in the agent turns it
// on and no page is granted it; it is here for whoever offers the choice.

#include <filesystem>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace corvane::gtk::autostart {

// The entry's path; none when neither XDG_CONFIG_HOME (absolute) nor HOME is known.
std::optional<std::filesystem::path> entry_path();

// Whether the entry exists.
Result<bool> enabled();
// Writes the entry for `executable`, replacing an older one.
Result<void> enable(const std::filesystem::path& executable);
// Removes the entry; none there is success.
Result<void> disable();

// The entry's text: `executable` quoted as an Exec key's argument.
Result<std::string> entry_text(std::string_view executable);

}  // namespace corvane::gtk::autostart
