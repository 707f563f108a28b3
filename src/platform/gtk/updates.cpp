#include "platform/gtk/updates.hpp"

#include <memory>
#include <thread>

#include "app_config.hpp"
#include "log.hpp"
#include "platform/gtk/exit.hpp"

namespace corvane::gtk {
namespace {

constexpr std::string_view kTarget = "shell::updater";

// Set once at start and never destroyed: the process ends with _exit while
// a download may still be running.
update::Updater* g_updater = nullptr;

std::string text_json(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

std::string optional_json(const std::optional<std::string>& s) { return s ? text_json(*s) : "null"; }

template <typename Work>
void on_worker(OpDone done, Work work) {
  if (g_updater == nullptr) return done(fail("the updater is not running"));
  std::thread([done = std::move(done), work = std::move(work)]() mutable { done(work(*g_updater)); }).detach();
}

}  // namespace

update::Settings default_update_settings() {
  update::Settings s;
  s.endpoint = std::string(app_config::kUpdateEndpoint);
  s.public_key = std::string(app_config::kUpdatePublicKey);
  s.current_version = std::string(app_config::kVersion);
  return s;
}

void start_updater(update::Settings settings) {
  // The file the restart runs is the one the update replaces.
  if (settings.executable.empty()) settings.executable = remembered_executable();
  if (settings.executable.empty())
    log::warn(kTarget, "the agent's executable path is not known; updates cannot be installed");
  // A download cut short (a kill, a crash, a power loss) is a hidden copy of
  // the agent beside it; the data folder's leftovers go at start too.
  if (int removed = update::remove_leftover_downloads(settings.executable); removed > 0)
    log::info(kTarget, "removed interrupted update downloads", {{"count", std::to_string(removed)}});
  g_updater = new update::Updater(std::move(settings));
}

void update_check_op(const OpCall&, OpDone done) {
  on_worker(std::move(done), [](update::Updater& u) -> Result<std::string> {
    auto found = u.check();
    if (!found) {
      log::warn(kTarget, "update check failed", {log::e(found.error())});
      return fail(found.error());
    }
    if (!*found) return std::string("null");
    const update::Release& r = **found;
    log::info(kTarget, "update found", {{"version", r.version}});
    return "{\"version\":" + text_json(r.version) + ",\"currentVersion\":" + text_json(u.settings().current_version) +
           ",\"notes\":" + optional_json(r.notes) + ",\"date\":" + optional_json(r.pub_date) + "}";
  });
}

void update_install_op(const OpCall& call, OpDone done) {
  const json::Value* v = call.args.find_last("version");
  if (v == nullptr || !v->is_string())
    return done(fail("invalid args `version` for command `" + std::string(call.name) + "`: expected a string"));
  on_worker(std::move(done), [version = v->string](update::Updater& u) -> Result<std::string> {
    if (auto installed = u.download_and_install(version); !installed) {
      log::warn(kTarget, "update install failed", {log::e(installed.error())});
      return fail(installed.error());
    }
    log::info(kTarget, "update installed", {{"version", version}});
    return std::string("null");
  });
}

}  // namespace corvane::gtk
