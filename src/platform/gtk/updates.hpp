#pragma once
// The shell's updater service behind the granted updater operations: one per
// process, set up at start with the executable the agent started from. The
// checks and the download run on a thread of their own; their answers reach
// the page through the bridge's reply, which carries itself to the main
// thread.

#include <functional>
#include <string>

#include "error.hpp"
#include "platform/gtk/bridge.hpp"
#include "update/updater.hpp"

namespace corvane::gtk {

// The build's feed, key and version.
update::Settings default_update_settings();

// Call once at start, after remember_executable and before any page can
// ask. An empty executable path is filled in with the remembered one.
void start_updater(update::Settings settings);

// `updater.check`: null, or {"version","currentVersion","notes","date"} of a
// newer release.
void update_check_op(const OpCall& call, OpDone done);
// `updater.download_and_install` of the release the last check found; the
// page passes its `version`.
void update_install_op(const OpCall& call, OpDone done);

}  // namespace corvane::gtk
