#pragma once
// Crash reporting's start-up steps and its end.
//
// The client (sentry_config) reports logged errors, panics and fatal start-up
// errors. The dump facility re-runs the agent's own executable as a crash
// child, which holds a client of its own and one end of a socket pair; when
// the agent dies from a signal, its handler writes a dump record over the
// socket and the child sends it as a fatal event. The child ends when the
// socket closes.
//
// The dump record ("CVDUMP01", then tagged sections; see tools/crash_dump.cpp
// for a reader):
//   1 info       signal, si_code, pid, tid, fault address, Unix time
//   2 registers  the general registers of the crashing thread, by name
//   3 backtrace  return addresses, innermost first
//   4 stack      the start address and up to 32 KiB from the stack pointer
//   5 images     "start size bias build-id path" lines (hex numbers), one per image
//   6 maps       the text of /proc/self/maps at the crash

#include <memory>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace corvane::sentry_config {
class Client;
}

namespace corvane::crash {

// The crash- and error-reporting client; start-up keeps it to the end.
struct Client {
  std::shared_ptr<sentry_config::Client> client;
};

// Starts the native crash-dump facility: a child process, forked before the
// agent starts anything else, that reports the dump the agent's signal
// handlers write when it crashes. In that child it answers the exit code the
// process must end with: nothing else of the agent may run there. In the
// agent it answers nothing. A facility that cannot start is not an error.
// Call it first, before start_client: the child starts a client of its own.
std::optional<int> start_dump_facility();

// Starts the client, makes it the log's crash-report layer and reports
// panics through it.
Client start_client();

// Sends what is queued and ends the session, for at most two seconds; the
// exit road calls it last, before the process ends or restarts. A second
// call does nothing.
void close_client(Client& client);

// A fatal start-up error: reported as a fatal event and flushed for at most
// two seconds, before the caller ends the process.
void report_fatal(std::string_view message);

// The pages' reports, as their forwarder hands them over. An envelope that
// holds an event is captured again as the native client's own, with the
// platform "javascript" and the native scope; any other envelope is sent
// unchanged. A breadcrumb (a JSON object) joins the native trail.
Result<void> forward_page_envelope(std::string_view body);
Result<void> forward_page_breadcrumb(std::string_view breadcrumb_json);

}  // namespace corvane::crash
