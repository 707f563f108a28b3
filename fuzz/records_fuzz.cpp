// The record readers on arbitrary bytes: the first byte picks a record (the
// backend's answers, the pages' arguments, state.json), the rest is its text.
// Each is read both ways the agent reads it, as a body and as an argument
// tree, and what reads must write back to text that reads the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "api_records.hpp"
#include "json.hpp"
#include "oauth.hpp"
#include "page_records.hpp"
#include "record.hpp"
#include "state.hpp"

namespace json = corvane::json;
using namespace corvane;

namespace {

[[noreturn]] void fault(const char* record, const char* what) {
  std::fprintf(stderr, "records fuzz: %s: %s\n", record, what);
  std::abort();
}

using Records = std::tuple<
    // Answers of the backend and of the auth service.
    LoginResponse, RefreshResponse, RealtimeTokenResponse, Bootstrap, SelectTaskResponse, ImportTaskResponse,
    CreateManualTaskResponse, UnpauseTaskResponse, SuggestedTasksResponse, TaskSearchResponse, StandupGetResponse,
    TransitionConfigResponse, oauth::SupabaseTokenResponse, TeammateSnapshot, CurrentTask,
    // What the agent sends, and what the pages send and see.
    LoginRequest, ExchangeSupabaseRequest, Heartbeat, AuditUpload, SelectTaskRequest, ClearTaskRequest,
    ImportTaskRequest, CreateManualTaskRequest, SaveStandupRequest, LoginArgs, LoginResult, ActivitySnapshot,
    RealtimeBootstrap, AuditRow, PersistedConfig>;

template <typename T>
void check(std::string_view text) {
  const char* name = json::Record<T>::name.data();

  auto body = json::read_body<T>(text);
  if (!body && body.error().message.find(" at line ") == std::string::npos) fault(name, "body error without a position");

  auto tree = json::parse(text);
  std::optional<Result<T>> arg;
  if (tree) arg = json::read_value<T>(*tree);

  if (!body) return;
  const std::string written = json::to_json(*body);

  // What a body gave, an argument tree of the same text gives too (a tree
  // exists whenever the skipped parts were valid JSON as well).
  if (arg) {
    if (!*arg) fault(name, "read as a body but not as an argument");
    if (json::to_json(**arg) != written) fault(name, "body and argument read differently");
  }

  auto again = json::read_body<T>(written);
  if (!again) fault(name, "written record does not read back as a body");
  if (json::to_json(*again) != written) fault(name, "written record reads back different");
  auto again_tree = json::parse(written);
  if (!again_tree) fault(name, "written record is not JSON");
  auto again_arg = json::read_value<T>(*again_tree);
  if (!again_arg) fault(name, "written record does not read back as an argument");
  if (json::to_json(*again_arg) != written) fault(name, "written record reads back different as an argument");
}

void check_state_file(std::string_view text) {
  auto config = parse_persisted(text);
  if (!config) return;
  const std::string file = serialize_persisted(*config);
  auto again = parse_persisted(file);
  if (!again) fault("state.json", "written file does not read back");
  if (!(*again == *config)) fault("state.json", "written file reads back different");
}

template <std::size_t I = 0>
void dispatch(std::size_t which, std::string_view text) {
  if constexpr (I < std::tuple_size_v<Records>) {
    if (which == I) return check<std::tuple_element_t<I, Records>>(text);
    return dispatch<I + 1>(which, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::size_t count = std::tuple_size_v<Records> + 1;
  const std::size_t which = data[0] % count;
  if (which == count - 1)
    check_state_file(text);
  else
    dispatch(which, text);
  return 0;
}
