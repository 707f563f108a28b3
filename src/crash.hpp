#pragma once
// Crash reporting's two start-up steps. Reporting itself is not built yet:
// the client reports nothing and the dump facility has no child process, so
// both are seams that start-up already calls in their place.

#include <optional>

namespace corvane::crash {

// The crash- and error-reporting client; start-up keeps it to the end.
struct Client {};

Client start_client();

// Starts the native crash-dump facility with the client. In the facility's
// own child process it serves dumps and answers the exit code the process
// must end with: nothing else of the agent may run there. A facility that
// cannot start is not an error.
std::optional<int> start_dump_facility(const Client& client);

// Sends what is queued and ends the session, for at most two seconds; the
// exit road calls it last, before the process ends or restarts.
void close_client(Client& client);

}  // namespace corvane::crash
