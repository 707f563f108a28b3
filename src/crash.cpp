#include "crash.hpp"

namespace corvane::crash {

Client start_client() { return {}; }

std::optional<int> start_dump_facility(const Client&) { return std::nullopt; }

}  // namespace corvane::crash
