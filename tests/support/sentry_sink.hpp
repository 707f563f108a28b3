#pragma once
// The crash-report sink: a real HTTP server on 127.0.0.1 that takes Sentry
// envelopes, and the reading of what it received.
//
//   corvane::testing::SentrySink sink;                  // answers 200
//   env["SENTRY_DSN"] = sink.dsn();
//   ... run the agent ...
//   auto events = sink.items("event");                  // every event so far

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "support/http_server.hpp"

namespace corvane::testing {

// One envelope: its header line and each item's header and payload.
struct Envelope {
  json::Value header;
  std::vector<std::pair<json::Value, std::string>> items;

  // The payload of the first item of `type`, or nullptr.
  const std::string* payload(std::string_view type) const;
};

// Reads an envelope body; items whose header cannot be read end the list.
Envelope read_envelope(const std::string& body);

class SentrySink {
 public:
  explicit SentrySink(int status = 200);

  // "http://KEY@127.0.0.1:PORT/42"
  std::string dsn() const;
  HttpServer& server() { return server_; }

  std::vector<Envelope> envelopes() const;
  // The payloads of every item of `type` received so far, in order.
  std::vector<std::string> items(std::string_view type) const;
  // The parsed payloads of the items of `type`, once at least `n` have come,
  // or what came until `timeout`.
  std::vector<json::Value> wait_items(std::string_view type, std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  HttpServer server_;
};

// A loopback port on which nothing listens.
std::uint16_t unused_port();

}  // namespace corvane::testing
