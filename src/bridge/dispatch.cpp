#include "bridge/dispatch.hpp"

#include <exception>

#include "log.hpp"
#include "runtime.hpp"

namespace corvane::commands {
namespace {

// A body that throws still answers its call, so the page is never left
// waiting; the throw is a fault of ours and is logged as one.
Answer run_body(Body body, const Call& call) {
  try {
    return body(call);
  } catch (const std::exception& ex) {
    log::error("commands", "command body threw", {{"command", call.name}, {"error", ex.what()}});
    return fail(std::string(ex.what()));
  } catch (...) {
    log::error("commands", "command body threw", {{"command", call.name}});
    return fail("command " + call.name + " failed");
  }
}

}  // namespace

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool dispatch(const CommandIndex& index, const Call& call, Responder respond) {
  const Row* row = index.find(call.name);
  if (row == nullptr || row->body == nullptr) return false;
  Body body = row->body;
  if (row->mode == Mode::Sync) {
    respond(run_body(body, call));
    return true;
  }
  // The responder is shared: when no worker can take the call, it is still
  // here to answer it.
  auto shared = std::make_shared<Responder>(std::move(respond));
  auto started = rt::spawn([body, call, shared] { (*shared)(run_body(body, call)); });
  if (!started) {
    log::error("commands", "command could not start", {{"command", call.name}, log::e(started.error())});
    (*shared)(fail("Command " + call.name + " could not start: " + started.error().display()));
  }
  return true;
}

bool dispatch(const Call& call, Responder respond) { return dispatch(command_index(), call, std::move(respond)); }

}  // namespace corvane::commands
