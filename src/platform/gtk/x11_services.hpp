#pragma once
// The two desktop facts the presence engine reads from the window system on
// X11: how long the user has been idle, and which application is in front.
//
// One connection to the X server named by $DISPLAY is opened on first use and
// shared by every thread. Every answer is "none" when it cannot be known: no
// display, a lost connection (the next call connects again), a server without
// the screen-saver extension, no active window. Nothing here prints, throws
// or ends the process.

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::x11 {

// Milliseconds since the last keyboard or mouse input, from the server's
// screen-saver extension.
std::optional<std::uint64_t> idle_milliseconds();

// The same in whole seconds, the fraction dropped.
std::optional<std::uint64_t> idle_seconds();

// The display name of the active window's application: its WM_CLASS class
// name (the instance name when the class is empty), else the window title
// (_NET_WM_NAME, then WM_NAME). Always valid UTF-8; none when no window is
// active, the window has vanished, or it has neither class nor title.
std::optional<std::string> frontmost_app_name();

// Closes the shared connection. The next query opens a new one from $DISPLAY
// as it is then.
void disconnect();

}  // namespace corvane::x11
