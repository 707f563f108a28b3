/*
 * Looks up a call's argument by key for the reader templates and builds the error they refuse
 * with.
 */
#include "command.hpp"

namespace corvane::commands {

Error invalid_args(const Call& call, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += call.name;
  text += "`: ";
  text += reason;
  return Error(std::move(text));
}

Result<const json::Value*> detail::find_arg(const Call& call, std::string_view key) {
  if (call.raw)
    return fail(invalid_args(call, key,
                             "command " + call.name + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
  // A payload that is no object counts as a missing key: required readers then refuse it, optional
  // ones give none.
  if (!call.payload.is_object()) return nullptr;
  return call.payload.find_last(key);
}

}  // namespace corvane::commands
