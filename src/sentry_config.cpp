/*
 * Turns log records, errors, page events and session state into Sentry envelopes and posts them
 * from a background thread. Client's constructor parses the DSN and, if it is accepted, starts
 * transport_loop; capture methods then build JSON text, wrap it with envelope and hand it to
 * enqueue. The queue, the in-flight count and the stop flag share one mutex and condition
 * variable, through which enqueue, transport_loop, flush and close cooperate. Breadcrumbs gather
 * in a separate ring and travel only inside later events. close must announce the session end and
 * drain the queue before it sets the stop flag, because enqueue refuses work afterwards.
 */
#include "sentry_config.hpp"

#include <curl/curl.h>
#include <elf.h>
#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

#include "http.hpp"
#include "json.hpp"

#ifndef CORVANE_SENTRY_DSN
#define CORVANE_SENTRY_DSN ""
#endif

namespace corvane::sentry_config {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Decides whether parse_dsn may accept plain http for this host.
bool is_loopback(std::string_view host) {
  // Without the port; IPv6 literals keep their brackets.
  if (host.starts_with("[")) return host == "[::1]";
  // With no colon, find gives npos and substr keeps the whole host; "localhost:9000" is cut to
  // "localhost".
  auto colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  return name == "localhost" || name.starts_with("127.");
}

// An empty string is refused explicitly, since the loop alone would accept it; parse_dsn relies on
// this to reject a DSN with no project id.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks characters only, not the structure of the name or port. The host is pasted unescaped into
// the envelope URL, so characters such as '?', '#' or a space must not get through.
bool valid_host(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The key is written unescaped into the X-Sentry-Auth header, so anything beyond ASCII letters and
// digits, a comma or line break included, is refused.
bool valid_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xf]);
  }
  return out;
}

std::string hex_addr(std::uint64_t v) {
  // The longest result is "0x" plus 16 digits and the terminator, 19 bytes, so 24 cannot truncate.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string number(double d) { return json::format_float(d); }

// Shared by breadcrumb data and event extras, so both get the same filtering: the name decides,
// and the value of a matching field is replaced while its name stays visible.
void append_fields_object(std::string& out, const std::vector<log::Field>& fields) {
  out.push_back('{');
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, f.name);
    out.push_back(':');
    json::append_string(out, secret_name(f.name) ? std::string_view("[Filtered]") : std::string_view(f.value));
  }
  out.push_back('}');
}

std::string breadcrumb_json(const Breadcrumb& b) {
  // Spliced verbatim into the event's breadcrumbs array, so raw_json must already be one complete
  // JSON value; the other fields are then ignored.
  if (!b.raw_json.empty()) return b.raw_json;
  std::string out = "{\"timestamp\":" + number(b.timestamp) + ",\"type\":" + quoted(b.type);
  if (!b.category.empty()) out += ",\"category\":" + quoted(b.category);
  out += ",\"level\":" + quoted(b.level) + ",\"message\":" + quoted(b.message);
  if (!b.data.empty()) {
    out += ",\"data\":";
    append_fields_object(out, b.data);
  }
  out += '}';
  return out;
}

std::string os_release_value(std::string_view key) {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // Requiring '=' right after the key keeps "VERSION" from matching a "VERSION_ID=" line, and
    // the size test comes first so that this index is in range. One surrounding pair of double
    // quotes is removed: NAME="Debian GNU/Linux" yields Debian GNU/Linux. If the file cannot be
    // opened, the loop never runs and the result is empty.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      std::string v = line.substr(key.size() + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "";
}

// Called by dl_iterate_phdr once per loaded object, with data pointing at the vector from
// loaded_images. Each path returns 0, because a nonzero value would end the walk and leave out the
// remaining images.
int phdr_callback(dl_phdr_info* info, size_t, void* data) {
  auto& out = *static_cast<std::vector<Image>*>(data);
  Image img;
  img.base = info->dlpi_addr;
  // Starting lo at the maximum lets the first PT_LOAD segment set it, and a lo still at the
  // maximum afterwards means there was none. Segments at 0x0 with size 0x1000 and at 0x3000 with
  // size 0x500 give lo 0, hi 0x3500 and an image size of 0x3500, gaps included.
  std::uint64_t lo = UINT64_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      lo = std::min<std::uint64_t>(lo, ph.p_vaddr);
      hi = std::max<std::uint64_t>(hi, ph.p_vaddr + ph.p_memsz);
    } else if (ph.p_type == PT_NOTE && img.build_id.empty()) {
      auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
      const unsigned char* end = p + ph.p_memsz;
      // Walks the notes packed one after another in the segment. The header must fit before it is
      // read, and the descriptor's end is checked before its bytes are used.
      while (p + sizeof(ElfW(Nhdr)) <= end) {
        auto* n = reinterpret_cast<const ElfW(Nhdr)*>(p);
        const unsigned char* name = p + sizeof(ElfW(Nhdr));
        // Name and descriptor are padded to 4 bytes, so the size is rounded up: 4 stays 4, while 5
        // becomes 8.
        const unsigned char* desc = name + ((n->n_namesz + 3) & ~3u);
        if (desc + n->n_descsz > end) break;
        if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && std::string_view(reinterpret_cast<const char*>(name), 3) == "GNU")
          img.build_id = hex(desc, n->n_descsz);
        p = desc + ((n->n_descsz + 3) & ~3u);
      }
    }
  }
  if (lo == UINT64_MAX) return 0;
  // The lowest mapped address and the load bias differ when the first segment has a nonzero
  // p_vaddr. With a bias of 0 and a first segment at 0x400000, base is 0x400000 and bias stays 0.
  img.base = info->dlpi_addr + lo;
  img.bias = info->dlpi_addr;
  img.size = hi - lo;
  img.path = info->dlpi_name ? info->dlpi_name : "";
  // The executable comes with an empty name.
  if (img.path.empty()) {
    char buf[4096];
    // readlink does not terminate the buffer, so the path is built from the returned length; a
    // failure leaves it empty and the image is skipped below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) img.path.assign(buf, static_cast<std::size_t>(n));
  }
  // The vdso is mapped by the kernel and has no file on disk that a path could name.
  if (img.path.empty() || img.path.starts_with("linux-vdso")) return 0;
  out.push_back(std::move(img));
  return 0;
}

// Claiming the full size tells libcurl that the response was consumed; a smaller count would fail
// the transfer, and with no callback the body would go to stdout.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// A nonzero return makes libcurl abort the transfer. The deadline is a raw steady_clock tick count
// stored by close, and 0 means that none has been set, so normal transfers run up to their own
// timeouts.
int abort_check(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* deadline = static_cast<std::atomic<std::int64_t>*>(data);
  std::int64_t d = deadline->load();
  if (d == 0) return 0;
  return SteadyClock::now().time_since_epoch().count() > d ? 1 : 0;
}

}  // namespace

// Compares an ASCII-lowered copy by substring, so "X-Auth-Token" and "token_count" both match. A
// new word must be added to the list in lower case, or it can never match.
bool secret_name(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  for (std::string_view word : {"password", "token", "authorization", "secret", "cookie", "api_key", "apikey"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// ---- DSN and headers ----

std::string Dsn::envelope_url() const {
  return scheme + "://" + host + path_prefix + "/api/" + project_id + "/envelope/";
}

// Cuts the text from left to right into scheme, key, host, prefix and project id, and fails at the
// first part that does not fit. The scheme is judged last because the http exception needs the
// parsed host.
Result<Dsn> parse_dsn(std::string_view text) {
  if (text.empty()) return fail("no DSN is set");
  Dsn d;
  d.text = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("the DSN has no scheme");
  d.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  // An '@' after the first slash belongs to the path and does not mark the end of a key.
  if (at == std::string_view::npos || (slash != std::string_view::npos && at > slash))
    return fail("the DSN has no public key");
  std::string_view user = rest.substr(0, at);
  // A secret after the key is a legacy form; only the public key is used.
  d.public_key = std::string(user.substr(0, user.find(':')));
  if (!valid_key(d.public_key)) return fail("the DSN has no public key");
  rest.remove_prefix(at + 1);
  slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("the DSN has no project id");
  d.host = std::string(rest.substr(0, slash));
  if (!valid_host(d.host)) return fail("the DSN has an invalid host");
  // The path still begins with its slash here, so rfind below always succeeds. "/pre/42/" loses
  // its trailing slash and splits into prefix "/pre" and project "42"; "/42" gives an empty
  // prefix; a lone "/" gives an empty project id, which all_digits refuses.
  std::string_view path = rest.substr(slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path_prefix = std::string(path.substr(0, last));
  if (!all_digits(d.project_id)) return fail("the DSN has no project id");
  if (d.scheme == "https") return d;
  if (d.scheme == "http" && is_loopback(d.host)) return d;
  return fail("the DSN's scheme must be https (http only for a loopback host)");
}

std::string auth_header(const Dsn& dsn) {
  return "Sentry sentry_version=7, sentry_client=" + std::string(kSdkName) + "/" + std::string(kSdkVersion) +
         ", sentry_key=" + dsn.public_key;
}

std::string configured_dsn() {
  // Presence decides, not content: a SENTRY_DSN that is set but empty still replaces the built-in
  // DSN, and parse_dsn then refuses it, which disables the client.
  if (const char* env = std::getenv("SENTRY_DSN")) return env;
  return CORVANE_SENTRY_DSN;
}

// ---- levels ----

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  // Reached only for a value outside the enum, which is then reported as an error.
  return "error";
}

// An Error becomes an event and not a breadcrumb, so its own message does not also show up in the
// trail. Debug and Trace give a record with every flag off, and tracing_layer then does nothing
// with them.
LogHandling handling_for(log::Level level) {
  switch (level) {
    case log::Level::Error: return {.breadcrumb = false, .event = true, .log_item = true};
    case log::Level::Warn:
    case log::Level::Info: return {.breadcrumb = true, .event = false, .log_item = true};
    case log::Level::Debug:
    case log::Level::Trace: return {};
  }
  return {};
}

Level event_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return Level::Error;
    case log::Level::Warn: return Level::Warning;
    case log::Level::Info: return Level::Info;
    case log::Level::Debug:
    case log::Level::Trace: return Level::Debug;
  }
  return Level::Error;
}

// ---- breadcrumbs ----

void BreadcrumbRing::push(Breadcrumb b) {
  std::lock_guard lock(mu_);
  // Without this check a zero capacity would equal the empty ring's size, and pop_front on an
  // empty deque is undefined behaviour.
  if (capacity_ == 0) return;
  // The oldest entry goes before the new one is added, so the size never exceeds the capacity.
  if (items_.size() == capacity_) items_.pop_front();
  items_.push_back(std::move(b));
}

// Returns a copy, so event_json can format the trail without holding up threads that push.
std::vector<Breadcrumb> BreadcrumbRing::snapshot() const {
  std::lock_guard lock(mu_);
  return {items_.begin(), items_.end()};
}

std::size_t BreadcrumbRing::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// ---- images ----

std::vector<Image> loaded_images() {
  // Collected afresh on each call, so libraries loaded since the previous report are included.
  std::vector<Image> out;
  dl_iterate_phdr(phdr_callback, &out);
  return out;
}

// Works on hex digits, two per byte. Bytes 01 23 45 67 89 ab cd ef 00 11 22 33 44 55 66 77 become
// "67452301-ab89-efcd-0011-223344556677". Bytes past the sixteenth, as in a 20-byte SHA-1 id, are
// ignored. A shorter id is padded on the right with zeros, so the recursion goes one level deep at
// most.
std::string debug_id_from_build_id(std::string_view b) {
  if (b.size() < 32) {
    std::string padded(b);
    padded.resize(32, '0');
    return debug_id_from_build_id(padded);
  }
  auto byte = [&](int i) { return std::string(b.substr(static_cast<std::size_t>(i) * 2, 2)); };
  std::string out;
  for (int i : {3, 2, 1, 0}) out += byte(i);
  out += '-';
  for (int i : {5, 4}) out += byte(i);
  out += '-';
  for (int i : {7, 6}) out += byte(i);
  out += '-';
  for (int i : {8, 9}) out += byte(i);
  out += '-';
  for (int i = 10; i < 16; ++i) out += byte(i);
  return out;
}

// ---- envelopes ----

std::string envelope(std::string_view header_json, const std::vector<Item>& items) {
  std::string out(header_json);
  out.push_back('\n');
  for (const Item& it : items) {
    out += "{\"type\":" + quoted(it.type) + ",\"length\":" + std::to_string(it.payload.size());
    if (!it.filename.empty()) out += ",\"filename\":" + quoted(it.filename);
    if (!it.content_type.empty()) out += ",\"content_type\":" + quoted(it.content_type);
    if (!it.attachment_type.empty()) out += ",\"attachment_type\":" + quoted(it.attachment_type);
    if (it.item_count > 0) out += ",\"item_count\":" + std::to_string(it.item_count);
    out += "}\n";
    out += it.payload;
    out.push_back('\n');
  }
  return out;
}

// Reads the framing back into items. Only type and payload are restored, so a filename, content
// type or item count in the item header does not survive a round trip through Item.
Result<std::vector<Item>> read_items(std::string_view body) {
  std::size_t nl = body.find('\n');
  if (nl == std::string_view::npos) {
    // A header alone is an envelope without items.
    if (auto h = json::parse(body); h && h->is_object()) return std::vector<Item>{};
    return fail("the envelope has no readable header");
  }
  if (auto h = json::parse(body.substr(0, nl)); !h || !h->is_object()) return fail("the envelope has no readable header");
  std::vector<Item> items;
  std::size_t at = nl + 1;
  while (at < body.size()) {
    std::size_t end = body.find('\n', at);
    std::string_view head = body.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (head.empty()) {  // a trailing newline
      at = end == std::string_view::npos ? body.size() : end + 1;
      continue;
    }
    auto h = json::parse(head);
    if (!h || !h->is_object()) return fail("an envelope item has no readable header");
    Item it;
    if (const json::Value* t = h->find("type"); t && t->is_string()) it.type = t->string;
    std::size_t start = end == std::string_view::npos ? body.size() : end + 1;
    const json::Value* len = h->find("length");
    if (len != nullptr && len->kind == json::Kind::Number && len->number.type == json::Number::Type::U64) {
      // Comparing with the bytes left, rather than adding to start, avoids overflow on a huge
      // length. In a 100-byte body with the payload at 90, a length of 20 exceeds the remaining 10
      // and fails.
      if (len->number.u > body.size() - start) return fail("an envelope item is shorter than its length");
      it.payload = std::string(body.substr(start, static_cast<std::size_t>(len->number.u)));
      at = start + static_cast<std::size_t>(len->number.u);
      // The newline after a payload is not part of its length, and the last item may lack it.
      if (at < body.size() && body[at] == '\n') ++at;
    } else {
      // Without a length the payload runs to the end of its line.
      std::size_t stop = body.find('\n', start);
      it.payload = std::string(body.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
      at = stop == std::string_view::npos ? body.size() : stop + 1;
    }
    items.push_back(std::move(it));
  }
  return items;
}

std::string envelope_header(const Dsn& dsn, std::string_view event_id) {
  std::string out = "{";
  // Log and session envelopes pass an empty id, and the key is then left out altogether.
  if (!event_id.empty()) out += "\"event_id\":" + quoted(event_id) + ",";
  out += "\"dsn\":" + quoted(dsn.text) + ",\"sent_at\":" + quoted(iso_time(unix_now())) + ",\"sdk\":{\"name\":" +
         quoted(kSdkName) + ",\"version\":" + quoted(kSdkVersion) + "}}";
  return out;
}

std::string new_uuid() {
  // Each thread has its own generator, so no lock is needed. The clock is mixed into the seed so
  // that it does not rest on random_device alone.
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   static_cast<std::uint64_t>(SteadyClock::now().time_since_epoch().count())};
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 8) {
    std::uint64_t r = rng();
    for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(r >> (j * 8));
  }
  // Sets the version 4 and variant bits of a random UUID: byte 6 turns from 0xe7 into 0x47, and
  // byte 8 always lands between 0x80 and 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return hex(bytes, 16);
}

double unix_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) / 1e6;
}

// Formats UTC with microseconds: 1.5 gives "1970-01-01T00:00:01.500000Z". The cast truncates
// toward zero, so the fraction is right only for times at or after the epoch.
std::string iso_time(double unix_seconds) {
  auto secs = static_cast<std::time_t>(unix_seconds);
  auto micros = static_cast<long long>((unix_seconds - static_cast<double>(secs)) * 1e6);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  return buf;
}

// ---- the client ----

Client::Client(Options options) : options_(std::move(options)) {
  // A DSN that fails to parse is not reported; dsn_ stays empty, and the sending methods test for
  // that.
  if (auto d = parse_dsn(options_.dsn)) {
    dsn_ = std::move(*d);
    auth_ = auth_header(*dsn_);
  }
  if (!dsn_) return;
  // Started only after dsn_ and auth_ are final, because the loop reads both without the lock.
  transport_ = std::thread([this] { transport_loop(); });
  if (options_.session) {
    session_id_ = new_uuid();
    session_started_ = unix_now();
    Item s{.type = "session", .payload = session_item(true, "ok")};
    enqueue(envelope(envelope_header(*dsn_, ""), {s}));
  }
}

// A zero timeout gives queued reports no time to go out, so an owner who wants them delivered
// calls close earlier. The thread must be joined in either case, since destroying a joinable
// std::thread ends the process.
Client::~Client() { close(std::chrono::milliseconds(0)); }

// The opening and closing records share one sid; only the closing one carries a duration. A
// session started at 100.0 and closed at 160.5 reports 60.5 seconds.
std::string Client::session_item(bool init, std::string_view status) {
  double now = unix_now();
  std::string out = "{\"sid\":" + quoted(session_id_) + ",\"init\":" + (init ? "true" : "false") +
                    ",\"started\":" + quoted(iso_time(session_started_)) + ",\"timestamp\":" + quoted(iso_time(now)) +
                    ",\"status\":" + quoted(status) + ",\"errors\":" + std::to_string(session_errors_);
  if (!init) out += ",\"duration\":" + number(now - session_started_);
  out += ",\"attrs\":{\"release\":" + quoted(kRelease) + "}}";
  return out;
}

std::string Client::contexts_json() const {
  utsname u{};
  uname(&u);
  std::string os_name = os_release_value("NAME");
  std::string os_version = os_release_value("VERSION_ID");
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  std::string out = "{\"os\":{\"type\":\"os\",\"name\":" + quoted(os_name.empty() ? "Linux" : os_name);
  if (!os_version.empty()) out += ",\"version\":" + quoted(os_version);
  out += ",\"kernel_version\":" + quoted(u.release) + ",\"build\":" + quoted(u.version) + "}";
  out += ",\"device\":{\"type\":\"device\",\"arch\":" + quoted(u.machine);
  // sysconf returns -1 for a value it cannot give, and the size is then omitted. The factors are
  // widened before multiplying: 4194304 pages of 4096 bytes make 17179869184.
  if (pages > 0 && page > 0)
    out += ",\"memory_size\":" + std::to_string(static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page));
  out += ",\"processor_count\":" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "}";
  // With sessions turned off session_started_ stays 0, and the time of the report stands in for
  // the start time.
  out += ",\"app\":{\"type\":\"app\",\"app_name\":\"corvane\",\"app_version\":\"0.1.0\",\"app_start_time\":" +
         quoted(iso_time(session_started_ > 0 ? session_started_ : unix_now())) + "}}";
  return out;
}

// An image without a build id is still listed by address and size, but gets neither code_id nor
// debug_id.
std::string Client::debug_meta_json() const {
  std::string out = "{\"images\":[";
  bool first = true;
  for (const Image& img : loaded_images()) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"type\":\"elf\",\"code_file\":" + quoted(img.path) + ",\"image_addr\":" + quoted(hex_addr(img.base)) +
           ",\"image_size\":" + std::to_string(img.size);
    if (!img.build_id.empty())
      out += ",\"code_id\":" + quoted(img.build_id) + ",\"debug_id\":" + quoted(debug_id_from_build_id(img.build_id));
    out += '}';
  }
  out += "]}";
  return out;
}

// Assembles the object by hand, leaving out logger, message, extra and exception when they are
// empty. It does not touch dsn_, so it also works on a disabled client.
std::string Client::event_json(const EventInput& in, std::string_view event_id) {
  std::string out = "{\"event_id\":" + quoted(event_id) + ",\"timestamp\":" + number(unix_now()) +
                    ",\"platform\":" + quoted(options_.platform) + ",\"level\":" + quoted(level_name(in.level)) +
                    ",\"release\":" + quoted(kRelease);
  if (!in.logger.empty()) out += ",\"logger\":" + quoted(in.logger);
  if (!in.message.empty()) out += ",\"message\":{\"formatted\":" + quoted(in.message) + "}";
  if (!in.extra.empty()) {
    out += ",\"extra\":";
    append_fields_object(out, in.extra);
  }
  if (in.exception) {
    const Exception& ex = *in.exception;
    out += ",\"exception\":{\"values\":[{\"type\":" + quoted(ex.type) + ",\"value\":" + quoted(ex.value) +
           ",\"mechanism\":{\"type\":" + quoted(ex.mechanism) + ",\"handled\":false}";
    if (!ex.frames.empty()) {
      // The protocol lists frames outermost first.
      out += ",\"stacktrace\":{\"frames\":[";
      // Testing before decrementing keeps the unsigned index from wrapping inside the body. Frames
      // a, b, c are written c, b, a, with a comma after each one except index 0.
      for (std::size_t i = ex.frames.size(); i-- > 0;) {
        out += "{\"instruction_addr\":" + quoted(hex_addr(ex.frames[i])) + "}";
        if (i > 0) out.push_back(',');
      }
      out += "]}";
    }
    out += "}]}";
  }
  out += ",\"breadcrumbs\":{\"values\":[";
  bool first = true;
  for (const Breadcrumb& b : breadcrumbs_.snapshot()) {
    if (!first) out.push_back(',');
    first = false;
    out += breadcrumb_json(b);
  }
  out += "]}";
  // Default personal data: the endpoint fills in the sender's address.
  out += ",\"user\":{\"ip_address\":\"{{auto}}\"}";
  out += ",\"contexts\":" + contexts_json();
  out += ",\"debug_meta\":" + debug_meta_json();
  out += ",\"sdk\":{\"name\":" + quoted(kSdkName) + ",\"version\":" + quoted(kSdkVersion) + "}}";
  return out;
}

std::string Client::capture_event(const EventInput& in) {
  std::string id = new_uuid();
  if (!dsn_) return id;
  std::vector<Item> items{{.type = "event", .payload = event_json(in, id), .content_type = "application/json"}};
  // Attachments ride in the event's own envelope, whose header id ties them to it.
  for (const Item& a : in.attachments) items.push_back(a);
  if (in.level == Level::Fatal || in.level == Level::Error) {
    // The lock must be released before enqueue, which takes the same non-recursive mutex and would
    // otherwise deadlock.
    std::lock_guard lock(mu_);
    ++session_errors_;
  }
  enqueue(envelope(envelope_header(*dsn_, id), items));
  return id;
}

void Client::add_breadcrumb(Breadcrumb b) {
  // Zero means that the caller gave no time. There is no DSN check here, so a disabled client
  // collects breadcrumbs too.
  if (b.timestamp == 0) b.timestamp = unix_now();
  breadcrumbs_.push(std::move(b));
}

void Client::capture_log(log::Level level, std::string_view target, std::string_view message,
                         const std::vector<log::Field>& fields) {
  if (!dsn_) return;
  // Indexed by the numeric value of log::Level, so the names must stay in that enum's order.
  static constexpr std::string_view kNames[] = {"error", "warn", "info", "debug", "trace"};
  std::string rec = "{\"timestamp\":" + number(unix_now()) + ",\"level\":" +
                    quoted(kNames[static_cast<int>(level)]) + ",\"body\":" + quoted(message) +
                    ",\"attributes\":{\"sentry.release\":{\"type\":\"string\",\"value\":" + quoted(kRelease) +
                    "},\"logger.name\":{\"type\":\"string\",\"value\":" + quoted(target) + "}";
  // Every value is sent as a string attribute, and credentials are filtered by name as in
  // append_fields_object.
  for (const auto& f : fields) {
    rec += ",";
    json::append_string(rec, f.name);
    rec += ":{\"type\":\"string\",\"value\":" +
           quoted(secret_name(f.name) ? std::string_view("[Filtered]") : std::string_view(f.value)) + "}";
  }
  rec += "}}";
  Item it{.type = "log",
          .payload = "{\"items\":[" + rec + "]}",
          .content_type = "application/vnd.sentry.items.log+json",
          .item_count = 1};
  enqueue(envelope(envelope_header(*dsn_, ""), {it}));
}

std::string Client::capture_page_event(const std::string& event_json_text) {
  std::string id = new_uuid();
  if (!dsn_) return id;
  auto page = json::parse(event_json_text);
  if (!page || !page->is_object()) return id;
  // A full native event with no message serves as the base; its level "error" survives only if the
  // page gives none.
  auto ours = json::parse(event_json(EventInput{.level = Level::Error}, id));
  if (!ours) return id;
  // The page's account of what happened (message, exception, level, tags,
  // request) over the native scope: our id, release, contexts, images,
  // breadcrumb trail and user, and the platform "javascript".
  static constexpr std::string_view kNative[] = {"event_id", "platform", "release", "sdk", "contexts",
                                                 "debug_meta", "breadcrumbs", "user", "dist", "environment"};
  auto native = [](std::string_view key) {
    for (auto k : kNative)
      if (k == key) return true;
    return false;
  };
  // Keys in kNative come from our event even when the page supplies them, and the page wins for
  // the rest. A page with level "warning" and its own release keeps the level but gets our
  // release. Its dist and environment are dropped, as our event sets neither. Each key is taken
  // from one side only, so merging adds no duplicates.
  json::Value merged = json::Value::object();
  for (auto& m : ours->members)
    if (native(m.key) || page->find(m.key) == nullptr) merged.members.push_back(m);
  for (auto& m : page->members)
    if (!native(m.key)) merged.members.push_back(m);
  for (auto& m : merged.members)
    if (m.key == "platform") m.value = json::Value::from_string("javascript");
  std::vector<Item> items{{.type = "event", .payload = json::write(merged), .content_type = "application/json"}};
  {
    std::lock_guard lock(mu_);
    ++session_errors_;
  }
  enqueue(envelope(envelope_header(*dsn_, id), items));
  return id;
}

void Client::send_raw(std::string envelope_bytes) {
  // The bytes are not parsed or checked, and they go to this client's DSN with its auth header
  // whatever their own header says.
  if (!dsn_) return;
  enqueue(std::move(envelope_bytes));
}

void Client::enqueue(std::string body) {
  std::lock_guard lock(mu_);
  // Callers are not told about a drop: after close, or with a full queue, the report just
  // disappears.
  if (stopping_ || queue_.size() >= kQueueLimit) return;
  queue_.push_back(std::move(body));
  // The transport thread and callers of flush wait on the same condition variable, so waking only
  // one could pick a flush and leave the new body waiting.
  cv_.notify_all();
}

// Takes one body at a time and sends it with the lock released, so producers can go on queueing
// during a slow transfer.
void Client::transport_loop() {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, ("X-Sentry-Auth: " + auth_).c_str());
  std::string url = dsn_->envelope_url();
  while (true) {
    std::string body;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The wait ends with an empty queue only when stopping, so anything still queued at that
      // point is handled before the thread exits.
      if (queue_.empty()) break;
      body = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the pop; otherwise flush could see an empty queue and
      // return while this body is still on its way.
      ++in_flight_;
    }
    if (curl != nullptr) {
      // Clears the options but keeps live connections, so successive reports can reuse one.
      curl_easy_reset(curl);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // libcurl does not copy this buffer, so body has to outlive the transfer. The explicit size
      // lets it contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_USERAGENT, "corvane-agent/0.1");
      // Keeps libcurl from using signals for its timeouts, which does not work in a multithreaded
      // process.
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
      // libcurl calls the progress callback only when this is 0, and without it abort_check would
      // never run.
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_check);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_after_ns_);
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
      // Delivery is best effort: a failed or refused report is dropped, never
      // logged, so reporting cannot feed itself.
      (void)curl_easy_perform(curl);
    }
    std::lock_guard lock(mu_);
    // Runs after failed transfers too, and even with no curl handle, so that flush can always
    // finish.
    --in_flight_;
    cv_.notify_all();
  }
  curl_slist_free_all(headers);
  if (curl != nullptr) curl_easy_cleanup(curl);
}

// True means that nothing is queued or in flight, not that the server accepted the reports. On a
// timeout it returns false and leaves the queue as it was.
bool Client::flush(std::chrono::milliseconds timeout) {
  if (!dsn_) return true;
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return queue_.empty() && in_flight_ == 0; });
}

void Client::close(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    // The flag is set before the slow work, so a second caller returns at once, even while the
    // first is still draining.
    if (closed_) return;
    closed_ = true;
  }
  if (!dsn_) return;
  // Queued before stopping_ is set, since enqueue would refuse it afterwards.
  if (options_.session) {
    Item s{.type = "session", .payload = session_item(false, "exited")};
    enqueue(envelope(envelope_header(*dsn_, ""), {s}));
  }
  // A transfer still running at the deadline is abandoned.
  abort_after_ns_.store((SteadyClock::now() + timeout).time_since_epoch().count());
  // The deadline is already stored, so a transfer that outlasts this wait is cut off by
  // abort_check, and the join below does not wait for the full transfer timeout.
  bool drained = flush(timeout);
  {
    // Clearing the queue and setting the flag under one lock keeps the transport thread from
    // taking another leftover body in between.
    std::lock_guard lock(mu_);
    stopping_ = true;
    // What did not go out in time stays unsent.
    if (!drained) queue_.clear();
    cv_.notify_all();
  }
  if (transport_.joinable()) transport_.join();
}

// The returned function shares ownership of the client, so the client lives at least as long as
// the installed layer. A null client makes the layer do nothing.
std::function<void(const log::Event&)> tracing_layer(std::shared_ptr<Client> client) {
  return [client = std::move(client)](const log::Event& ev) {
    if (!client) return;
    LogHandling h = handling_for(ev.level);
    if (h.breadcrumb)
      client->add_breadcrumb({.type = "default", .category = std::string(ev.target),
                              .level = std::string(level_name(event_level(ev.level))),
                              .message = std::string(ev.message), .data = ev.fields});
    if (h.event)
      client->capture_event({.level = event_level(ev.level), .logger = std::string(ev.target),
                             .message = std::string(ev.message), .extra = ev.fields});
    if (h.log_item) client->capture_log(ev.level, ev.target, ev.message, ev.fields);
  };
}

std::shared_ptr<Client> init(bool session) {
  // Runs before the client is built, and so before its transport thread makes any libcurl call.
  http::start_transfers();
  return std::make_shared<Client>(Options{.dsn = configured_dsn(), .session = session});
}

}  // namespace corvane::sentry_config
