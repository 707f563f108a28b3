#pragma once
// The crash- and error-reporting client: the Sentry envelope protocol over
// libcurl. Reports are queued and sent by one transport thread of the
// client's own, so a caller never waits on the network except in the bounded
// flush and close.
//
//   auto client = sentry_config::init();                 // DSN from the build or SENTRY_DSN
//   client->capture_message(Level::Error, "api", "beat failed", fields);
//   client->add_breadcrumb({...});
//   client->close(std::chrono::seconds(2));
//
// An empty or invalid DSN leaves the client disabled: every call still works
// and nothing is sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.hpp"
#include "log.hpp"

namespace corvane::sentry_config {

inline constexpr std::string_view kRelease = "corvane-agent@0.1.0";
inline constexpr std::string_view kSdkName = "corvane.native";
inline constexpr std::string_view kSdkVersion = "0.1.0";
inline constexpr std::size_t kBreadcrumbLimit = 100;
inline constexpr std::chrono::milliseconds kShutdownTimeout{2000};
// Reports waiting for the transport beyond this are dropped, newest first.
inline constexpr std::size_t kQueueLimit = 256;

// "https://KEY@HOST[:PORT]/PROJECT". Plain http is accepted only for a
// loopback host, so reports never leave the machine unencrypted.
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;  // with ":port" when one was given
  std::string path_prefix;  // "" or "/some/prefix" before the project id
  std::string project_id;
  std::string text;  // the DSN as given

  std::string envelope_url() const;
};

Result<Dsn> parse_dsn(std::string_view text);

// The X-Sentry-Auth header value (without the header name).
std::string auth_header(const Dsn& dsn);

// The DSN the build holds, replaced by SENTRY_DSN when that is set.
std::string configured_dsn();

// Whether a field's name says it holds a credential: such values never
// leave the process, whatever a caller put in them.
bool secret_name(std::string_view name);

enum class Level { Fatal, Error, Warning, Info, Debug };
std::string_view level_name(Level level);

// The crash-report layer's table: what each log level becomes.
struct LogHandling {
  bool breadcrumb = false;
  bool event = false;
  bool log_item = false;
};
LogHandling handling_for(log::Level level);
Level event_level(log::Level level);

struct Breadcrumb {
  double timestamp = 0;  // Unix seconds
  std::string type = "default";
  std::string category;
  std::string level = "info";
  std::string message;
  std::vector<log::Field> data;
  // A breadcrumb forwarded from a page, kept as its own JSON object.
  std::string raw_json;
};

// The most recent `capacity` breadcrumbs, oldest first.
class BreadcrumbRing {
 public:
  explicit BreadcrumbRing(std::size_t capacity = kBreadcrumbLimit) : capacity_(capacity) {}
  void push(Breadcrumb b);
  std::vector<Breadcrumb> snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::deque<Breadcrumb> items_;
};

// One loaded program image: the executable and every shared object.
struct Image {
  std::string path;
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint64_t bias = 0;  // load bias: a run-time address less this is the file's address
  std::string build_id;  // lower-case hex, empty when the image has none
};
std::vector<Image> loaded_images();
// Sentry's debug id for an ELF build id: its first 16 bytes as a GUID,
// the first three fields byte-swapped.
std::string debug_id_from_build_id(std::string_view build_id_hex);

// One item of an envelope.
struct Item {
  std::string type;  // "event", "log", "session", "attachment", ...
  std::string payload;
  std::string filename;         // attachments
  std::string content_type;     // optional
  std::string attachment_type;  // attachments
  int item_count = 0;           // log items: how many records the payload holds
};

// Header line, then per item its header line and payload, each followed by
// a newline.
std::string envelope(std::string_view header_json, const std::vector<Item>& items);
// The items of an envelope body; fails when its framing cannot be read.
Result<std::vector<Item>> read_items(std::string_view body);
// The envelope header of the client's own envelopes.
std::string envelope_header(const Dsn& dsn, std::string_view event_id);

std::string new_uuid();  // 32 lower-case hex digits
double unix_now();
std::string iso_time(double unix_seconds);

struct Options {
  std::string dsn;
  bool session = true;  // one release-health session for the client's life
  std::string platform = "native";
};

struct Exception {
  std::string type;
  std::string value;
  std::string mechanism;  // "panic", "signalhandler", ...
  std::vector<std::uint64_t> frames;  // innermost first
};

struct EventInput {
  Level level = Level::Error;
  std::string logger;
  std::string message;
  std::vector<log::Field> extra;
  std::optional<Exception> exception;
  std::vector<Item> attachments;
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool enabled() const { return dsn_.has_value(); }

  // The event id, also when disabled.
  std::string capture_event(const EventInput& in);
  void add_breadcrumb(Breadcrumb b);
  void capture_log(log::Level level, std::string_view target, std::string_view message,
                   const std::vector<log::Field>& fields);
  // A page's event (its JSON object), sent again as this client's own: with
  // the platform "javascript", the release and this process's contexts and
  // breadcrumbs where the page left them out.
  std::string capture_page_event(const std::string& event_json);
  // Sends a whole envelope as it is.
  void send_raw(std::string envelope_bytes);

  // Waits until everything queued so far has been sent, at most `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Ends the session, flushes for at most `timeout` and stops the transport.
  // A second close does nothing.
  void close(std::chrono::milliseconds timeout = kShutdownTimeout);

  // The event's JSON (exposed for tests and the crash child).
  std::string event_json(const EventInput& in, std::string_view event_id);
  const BreadcrumbRing& breadcrumbs() const { return breadcrumbs_; }

 private:
  void enqueue(std::string body);
  void transport_loop();
  std::string session_item(bool init, std::string_view status);
  std::string contexts_json() const;
  std::string debug_meta_json() const;

  Options options_;
  std::optional<Dsn> dsn_;
  std::string auth_;
  BreadcrumbRing breadcrumbs_;
  std::string session_id_;
  double session_started_ = 0;
  std::uint32_t session_errors_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t in_flight_ = 0;
  bool stopping_ = false;
  bool closed_ = false;
  // Past this instant a transfer in flight is abandoned (set by close).
  std::atomic<std::int64_t> abort_after_ns_{0};
  std::thread transport_;
};

// The crash-report log layer: what the log filter passed, by the level
// table, into `client`.
std::function<void(const log::Event&)> tracing_layer(std::shared_ptr<Client> client);

// The client with the agent's settings and the configured DSN.
std::shared_ptr<Client> init(bool session = true);

}  // namespace corvane::sentry_config
