#include "crash.hpp"

namespace corvane::crash {

Client start_client() { return {}; }

std::optional<int> start_dump_facility(const Client&) { return std::nullopt; }

void close_client(Client&) {}

}  // namespace corvane::crash
