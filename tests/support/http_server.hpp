#pragma once
// A small, real HTTP/1.1 server on 127.0.0.1 that plays the backend or the
// hosted authentication service in tests.
//
//   corvane::testing::HttpServer server;             // listening from here on
//   server.enqueue(HttpReply::json(200, R"({"ok":true})"));
//   ApiClient api = *ApiClient::create(server.base_url());
//   ... call the client ...
//   auto req = server.wait_for_request(1);            // the first request
//   EXPECT_EQ(req->target, "/api/agent/heartbeat");
//   EXPECT_EQ(req->header("authorization"), "Bearer t");
//
// Answers come from the scripted queue first (first in, first out), then from
// the handler; with neither, a request gets 404 with an empty body. Every
// request is recorded before it is answered, so a test can look at a request
// whose answer is still delayed.
//
// Each connection has its own thread and is kept alive between requests
// unless the client or the reply asks to close, so client connection reuse
// shows up as several requests with the same `connection` number. Request
// bodies must come with Content-Length (chunked uploads are not supported).
// The port is ephemeral and never one whose digits contain 401, 403 or 429,
// so a port number cannot be mistaken for a status code in an error text.
//
// Destroying the server stops it: delayed replies are cut short and every
// connection is closed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent ("/api/x?teamId=t")
  std::string path;    // target up to the "?"
  std::string query;   // after the "?", empty without one
  HeaderList headers;  // in arrival order, names as sent
  std::string body;    // raw bytes
  int connection = 0;  // 1 for the first accepted connection, 2 for the next...

  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // Every header of that name, in arrival order.
  std::vector<std::string> header_values(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string reason;  // empty: the usual phrase for the status (or "Status")
  HeaderList headers;  // Content-Length is added unless given here
  std::string body;
  // Waited before anything is written (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Close the connection without writing anything (after the delay).
  bool close_without_answer = false;

  static HttpReply json(int status, std::string body);
  static HttpReply text(int status, std::string body);
  static HttpReply empty(int status);
};

// A listening TCP socket on `address` (IPv4) at `port`, or, for port 0, at
// an ephemeral port whose digits hold none of 401, 403 and 429, which the
// tests keep for statuses. Answers the socket and sets `bound`; -1 when the
// system gives none.
int listen_on(const std::string& address, std::uint16_t port, std::uint16_t& bound);

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const RecordedRequest&)>;

  HttpServer();  // throws std::runtime_error when it cannot listen
  explicit HttpServer(Handler handler);
  // On another loopback address ("127.0.0.2"), a host of its own to a client;
  // `port` 0 takes an ephemeral one, another (such as a server's on
  // 127.0.0.1) is taken as it is.
  HttpServer(Handler handler, std::string address, std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT" (or the address given), without a trailing slash.
  std::string base_url() const;
  std::uint16_t port() const { return port_; }

  void set_handler(Handler handler);
  void enqueue(HttpReply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // The n-th request (1-based) once it has arrived, or nothing after `timeout`.
  std::optional<RecordedRequest> wait_for_request(std::size_t n,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Number of connections accepted so far.
  int connection_count() const;

 private:
  struct Shared;
  void accept_loop();
  void serve(int fd, int connection);

  std::shared_ptr<Shared> shared_;
  std::string address_ = "127.0.0.1";
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

}  // namespace corvane::testing
