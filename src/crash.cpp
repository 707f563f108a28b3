#include "crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <typeinfo>
#include <vector>

#include "json.hpp"
#include "log.hpp"
#include "sentry_config.hpp"

extern char** environ;

namespace corvane::crash {
namespace {

namespace sc = sentry_config;

constexpr std::chrono::milliseconds kChildFlush{5000};
constexpr std::size_t kStackSlice = 32 * 1024;
constexpr std::size_t kMaxDump = 8u << 20;

std::shared_ptr<sc::Client>& active() {
  static std::shared_ptr<sc::Client> client;
  return client;
}

// ---- what the signal handler may touch: fixed buffers, no allocation ----

struct HandlerState {
  int fd = -1;
  char images[64 * 1024];
  std::size_t images_len = 0;
  char maps[256 * 1024];
  std::atomic<bool> panic_reported{false};
  std::atomic_flag entered = ATOMIC_FLAG_INIT;
};

HandlerState g_state;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

enum Tag : std::uint32_t { kInfo = 1, kRegisters = 2, kBacktrace = 3, kStack = 4, kImages = 5, kMaps = 6, kEnd = 0 };

// The raw system call: no library wrapper (nor a sanitizer's interceptor,
// which would check the stack slice against its own bookkeeping) runs in
// the handler.
bool write_all(int fd, const void* data, std::size_t len) {
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    auto n = static_cast<ssize_t>(syscall(SYS_write, fd, p, len));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_section(int fd, std::uint32_t tag, const void* data, std::uint32_t len) {
  std::uint32_t head[2] = {tag, len};
  return write_all(fd, head, sizeof head) && (len == 0 || write_all(fd, data, len));
}

// How many bytes from `start` are mapped, up to `max`, page by page.
std::size_t mapped_length(std::uintptr_t start, std::size_t max) {
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  auto pagesize = static_cast<std::uintptr_t>(page);
  std::uintptr_t first = start & ~(pagesize - 1);
  std::size_t len = 0;
  for (std::uintptr_t p = first; len < max; p += pagesize) {
    unsigned char vec;
    if (mincore(reinterpret_cast<void*>(p), pagesize, &vec) != 0) break;
    std::size_t take = p == first ? pagesize - (start - first) : pagesize;
    len += take;
  }
  return len < max ? len : max;
}

struct Registers {
  std::uint64_t sp = 0;
  std::uint64_t values[40];
  std::uint32_t count = 0;
};

Registers registers_of(void* uc_raw) {
  Registers r;
  if (uc_raw == nullptr) return r;
  auto* uc = static_cast<ucontext_t*>(uc_raw);
#if defined(__x86_64__)
  for (int i = 0; i < NGREG && i < 40; ++i) r.values[r.count++] = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[i]);
  r.sp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) r.values[r.count++] = uc->uc_mcontext.regs[i];
  r.values[r.count++] = uc->uc_mcontext.sp;
  r.values[r.count++] = uc->uc_mcontext.pc;
  r.sp = uc->uc_mcontext.sp;
#else
  (void)uc;
#endif
  return r;
}

void write_dump(int sig, siginfo_t* info, void* uc) {
  int fd = g_state.fd;
  if (!write_all(fd, "CVDUMP01", 8)) return;

  struct {
    std::uint32_t signal;
    std::int32_t code;
    std::uint32_t pid;
    std::uint32_t tid;
    std::uint64_t fault_addr;
    std::uint64_t time;
  } head{static_cast<std::uint32_t>(sig), info ? info->si_code : 0, static_cast<std::uint32_t>(getpid()),
         static_cast<std::uint32_t>(syscall(SYS_gettid)),
         info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0, static_cast<std::uint64_t>(time(nullptr))};
  write_section(fd, kInfo, &head, sizeof head);

  Registers regs = registers_of(uc);
  write_section(fd, kRegisters, regs.values, regs.count * 8);

  void* frames[128];
  int n = backtrace(frames, 128);
  std::uint64_t addrs[128];
  for (int i = 0; i < n; ++i) addrs[i] = reinterpret_cast<std::uint64_t>(frames[i]);
  write_section(fd, kBacktrace, addrs, static_cast<std::uint32_t>(n > 0 ? n : 0) * 8);

  if (regs.sp != 0) {
    std::size_t len = mapped_length(regs.sp, kStackSlice);
    std::uint32_t head2[2] = {kStack, static_cast<std::uint32_t>(8 + len)};
    write_all(fd, head2, sizeof head2);
    write_all(fd, &regs.sp, 8);
    write_all(fd, reinterpret_cast<const void*>(regs.sp), len);
  }

  write_section(fd, kImages, g_state.images, static_cast<std::uint32_t>(g_state.images_len));

  std::size_t maps_len = 0;
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    while (maps_len < sizeof g_state.maps) {
      ssize_t r = read(maps, g_state.maps + maps_len, sizeof g_state.maps - maps_len);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      maps_len += static_cast<std::size_t>(r);
    }
    close(maps);
  }
  write_section(fd, kMaps, g_state.maps, static_cast<std::uint32_t>(maps_len));
  write_section(fd, kEnd, nullptr, 0);
}

void on_fatal_signal(int sig, siginfo_t* info, void* uc) {
  // One dump per process: a fault inside the handler, or a second thread
  // crashing meanwhile, goes straight to the default action.
  bool first = !g_state.entered.test_and_set();
  if (first && !g_state.panic_reported.load() && g_state.fd >= 0) write_dump(sig, info, uc);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // A sent signal (kill, raise, abort) would not come back by itself; a
  // fault comes back when the instruction runs again.
  if (info == nullptr || info->si_code <= 0 || sig == SIGABRT) syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
}

void snapshot_images() {
  std::string text;
  for (const auto& img : sc::loaded_images()) {
    char head[80];
    std::snprintf(head, sizeof head, "%llx %llx %llx ", static_cast<unsigned long long>(img.base),
                  static_cast<unsigned long long>(img.size), static_cast<unsigned long long>(img.bias));
    text += head;
    text += img.build_id.empty() ? "-" : img.build_id;
    text += ' ';
    text += img.path;
    text += '\n';
  }
  std::size_t n = std::min(text.size(), sizeof g_state.images);
  std::memcpy(g_state.images, text.data(), n);
  g_state.images_len = n;
}

void install_handlers() {
  static std::vector<char> alt_stack(256 * 1024);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  sigaltstack(&ss, nullptr);
  // backtrace() loads its unwinder on first use; do that now, not in a handler.
  void* warm[4];
  (void)backtrace(warm, 4);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) sigaction(s, &sa, nullptr);
}

// ---- panics ----

std::vector<std::uint64_t> current_frames() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::vector<std::uint64_t> out;
  // Skip this function and the terminate handler.
  for (int i = 2; i < n; ++i) out.push_back(reinterpret_cast<std::uint64_t>(frames[i]));
  return out;
}

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

[[noreturn]] void on_terminate() {
  static std::atomic<bool> once{false};
  if (!once.exchange(true)) {
    sc::Exception ex{.type = "std::terminate", .value = "terminate called without an active exception",
                     .mechanism = "panic", .frames = current_frames()};
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        ex.type = demangle(typeid(e).name());
        ex.value = e.what();
      } catch (...) {
        ex.type = "unknown exception";
        ex.value = "an exception of an unknown type was not caught";
      }
    }
    std::fprintf(stderr, "panic: %s: %s\n", ex.type.c_str(), ex.value.c_str());
    if (auto& c = active()) {
      c->capture_event({.level = sc::Level::Fatal, .logger = "panic", .message = ex.value, .exception = ex});
      c->flush(sc::kShutdownTimeout);
    }
    // The abort below is the panic's own: its dump would report it twice.
    g_state.panic_reported = true;
  }
  std::abort();
}

// ---- the crash child ----

const char* signal_name(std::uint32_t sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

template <typename T>
bool read_at(const std::string& s, std::size_t at, T& out) {
  if (at + sizeof(T) > s.size()) return false;
  std::memcpy(&out, s.data() + at, sizeof(T));
  return true;
}

// The fatal event of a dump: its signal as the exception, the backtrace as
// its frames and the whole record attached.
void report_dump(sc::Client& client, const std::string& dump) {
  sc::Exception ex{.type = "signal", .value = "the agent crashed", .mechanism = "signalhandler"};
  std::size_t at = 8;
  while (at + 8 <= dump.size()) {
    std::uint32_t tag = 0, len = 0;
    read_at(dump, at, tag);
    read_at(dump, at + 4, len);
    at += 8;
    if (tag == kEnd || at + len > dump.size()) break;
    if (tag == kInfo) {
      std::uint32_t sig = 0;
      std::uint64_t addr = 0;
      read_at(dump, at, sig);
      read_at(dump, at + 16, addr);
      ex.type = signal_name(sig);
      char value[96];
      std::snprintf(value, sizeof value, "%s (signal %u) at 0x%llx", strsignal(static_cast<int>(sig)), sig,
                    static_cast<unsigned long long>(addr));
      ex.value = value;
    } else if (tag == kBacktrace) {
      for (std::size_t i = 0; i + 8 <= len; i += 8) {
        std::uint64_t a = 0;
        read_at(dump, at + i, a);
        ex.frames.push_back(a);
      }
    }
    at += len;
  }
  sc::Item dump_item{.type = "attachment",
                     .payload = dump,
                     .filename = "corvane.dump",
                     .content_type = "application/octet-stream",
                     .attachment_type = "event.attachment"};
  client.capture_event({.level = sc::Level::Fatal, .logger = "crash", .message = ex.value, .exception = ex,
                        .attachments = {dump_item}});
  client.flush(kChildFlush);
}

Client make_client(bool session);

// The child's whole life: the dump, if one comes before the agent's end, and
// its report. The child's own client (and with it the transfer library) is
// only made for a report, so a child that waits all day holds no memory of
// its own beyond what it shares with the agent.
int run_dump_server(int fd) {
  std::string dump;
  char buf[64 * 1024];
  while (dump.size() < kMaxDump) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dump.append(buf, static_cast<std::size_t>(n));
  }
  if (dump.size() <= 8 || dump.compare(0, 8, "CVDUMP01") != 0) return 0;
  if (Client client = make_client(false); client.client) report_dump(*client.client, dump);
  return 0;
}

}  // namespace

namespace {

// `session`: whether the client keeps the release-health session. The crash
// child is part of the agent's process, so the agent's session counts for
// both.
Client make_client(bool session) {
  Client c{sc::init(session)};
  active() = c.client;
  log::set_crash_layer(sc::tracing_layer(c.client));
  std::set_terminate(on_terminate);
  return c;
}

}  // namespace

Client start_client() { return make_client(true); }

std::optional<int> start_dump_facility() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  // A fork, not a new run of the executable: the child shares the pages the
  // agent has loaded so far instead of loading every library again for
  // itself, so it costs the agent little more than its own small heap.
  // Nothing of the agent has started yet, in particular no thread of ours.
  pid_t pid = fork();
  if (pid < 0) {
    close(pair[0]);
    close(pair[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(pair[0]);
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_in >= 0) dup2(null_in, 0);
    if (null_out >= 0) dup2(null_out, 1);
    // Only the dump socket and standard error stay open: a control channel
    // held by the child would outlive the agent.
    constexpr int kChildEnd = 3;
    int fd = pair[1] == kChildEnd ? kChildEnd : dup3(pair[1], kChildEnd, O_CLOEXEC);
    if (fd != kChildEnd) return 1;
    close_range(kChildEnd + 1, ~0U, 0);
    return run_dump_server(fd);
  }
  close(pair[1]);
  g_state.fd = pair[0];
  snapshot_images();
  install_handlers();
  return std::nullopt;
}

void close_client(Client& client) {
  if (client.client) client.client->close(sc::kShutdownTimeout);
}

namespace {
// What one page may hand over at once: generous for a report, small enough
// that a runaway page cannot make the agent hold its memory.
constexpr std::size_t kMaxPageEnvelope = 1u << 20;
constexpr std::size_t kMaxPageBreadcrumb = 16u << 10;
}  // namespace

Result<void> forward_page_envelope(std::string_view body) {
  if (body.size() > kMaxPageEnvelope) return fail("the envelope is too large");
  auto items = CV_TRY(sc::read_items(body));
  auto& c = active();
  if (!c) return {};
  for (const auto& it : items)
    if (it.type == "event") {
      c->capture_page_event(it.payload);
      return {};
    }
  c->send_raw(std::string(body));
  return {};
}

Result<void> forward_page_breadcrumb(std::string_view breadcrumb_json) {
  if (breadcrumb_json.size() > kMaxPageBreadcrumb) return fail("the breadcrumb is too large");
  auto v = json::parse(breadcrumb_json);
  if (v) json::clear_offsets(*v);
  if (!v || !v->is_object()) return fail("a breadcrumb is a JSON object");
  for (auto& m : v->members)
    if (m.key == "data" && m.value.is_object())
      for (auto& d : m.value.members)
        if (sc::secret_name(d.key)) d.value = json::Value::from_string("[Filtered]");
  if (auto& c = active()) c->add_breadcrumb({.raw_json = json::write(*v)});
  return {};
}

void report_fatal(std::string_view message) {
  auto& c = active();
  if (!c) return;
  c->capture_event({.level = sc::Level::Fatal, .logger = "shell", .message = std::string(message),
                    .exception = sc::Exception{.type = "fatal error", .value = std::string(message), .mechanism = "panic"}});
  c->flush(sc::kShutdownTimeout);
}

}  // namespace corvane::crash
