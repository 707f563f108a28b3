/*
 * Manages one desktop entry in the user's autostart folder, whose presence alone counts as
 * enabled. Each operation asks entry_path again for the location, so nothing is cached between
 * calls and a changed environment takes effect at once. Enabling builds the whole text first, so a
 * path that is refused leaves the folder and an older entry untouched.
 */
#include "platform/gtk/autostart.hpp"

#include <cstdlib>
#include <system_error>

#include "app_config.hpp"
#include "files.hpp"
#include "session_files.hpp"

namespace corvane::gtk::autostart {
namespace {

constexpr std::string_view kEntryName = "app.corvane.agent.desktop";

// The Exec key's quoting, then the desktop file's own escaping of a
// backslash on top of it; a field code's percent sign doubled.
std::string exec_argument(std::string_view path) {
  // The second pass also doubles the backslashes that the first one added: a dollar sign becomes
  // \$ and then \\$, and a single backslash ends up as four.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored, and the home folder is used.
  if (config && *config == '/') return std::filesystem::path(config) / "autostart" / kEntryName;
  auto home = session_files::home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "autostart" / kEntryName;
}

Result<std::string> entry_text(std::string_view executable) {
  // One line per key: a line break would start a key of its own.
  for (char c : executable)
    if (c == '\n' || c == '\r' || c == '\0') return fail("the executable path cannot go into a desktop entry");
  return "[Desktop Entry]\nType=Application\nName=" + std::string(app_config::kProductName) +
         "\nExec=" + exec_argument(executable) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<bool> enabled() {
  auto path = entry_path();
  if (!path) return fail("no configuration folder");
  std::error_code ec;
  // A missing file gives false with ec clear; ec is set only when the lookup itself failed.
  bool there = std::filesystem::exists(*path, ec);
  if (ec) return fail(os_error(ec.value()));
  return there;
}

Result<void> enable(const std::filesystem::path& executable) {
  auto path = entry_path();
  if (!path) return fail("no configuration folder");
  std::string text = CV_TRY(entry_text(executable.string()));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(context("create the autostart folder", os_error(ec.value())));
  return files::write_file_atomic(*path, text);
}

Result<void> disable() {
  auto path = entry_path();
  if (!path) return fail("no configuration folder");
  std::error_code ec;
  // Removing a missing file returns false without setting ec, so disabling twice succeeds.
  std::filesystem::remove(*path, ec);
  if (ec) return fail(os_error(ec.value()));
  return {};
}

}  // namespace corvane::gtk::autostart
