// corvane-probe: the real agent (the same start-up, windows and pages as
// `corvane`) with a control channel for the GUI tests. Never shipped.
//
// Standard input takes one JSON object per line. Each line starts when it is
// read, so a `wait` and the `eval` that satisfies it run side by side;
// standard output gets exactly one reply line per input line, in input
// order, with notice lines between. Lines read before set-up has finished
// wait for it. End of input closes the channel only.
//
//   {"eval":JS,"in":LABEL}          JS as the body of an async function in the
//                                   window's page, once loaded (15 s at most):
//                                   {"ok":V} | {"err":TEXT} | {"err":"page not loaded"}
//   {"wait":JS,"in":LABEL,"ms":N}   JS every 50 ms until truthy (a throw is falsy):
//                                   {"ok":V} | {"err":"timeout"}
//   {"win":LABEL}                   {"ok":null} | {"ok":{"visible","x","y","width",
//                                   "height","keep_above","decorated","skip_taskbar","uri"}}
//   {"shot":LABEL,"png":PATH}       a PNG of the window's web view: {"ok":null}
//   {"do":"sleep","ms":N}           {"ok":null} after N ms
//   {"menu":ITEM_ID}                the tray menu's item activated as a click would:
//                                   {"ok":null} written before its action runs |
//                                   {"err":"no menu item ITEM_ID"}
//   {"tray":"click"}                a left press and release at the icon's centre through
//                                   the back end in use, answered once handled:
//                                   {"ok":null} | {"err":"no tray icon"}
//   {"tray":"geometry"}             {"ok":{"x","y","width","height"}} in physical pixels |
//                                   {"ok":null} (unknown, always under a notifier host)
//   {"tray":"backend"}              {"ok":"sni"} | {"ok":"xembed"} | {"ok":"none"}
//   {"dialog":"get"}                the quit confirmation on screen:
//                                   {"ok":{"title","text","ok","cancel"}} | {"ok":null}
//   {"dialog":"accept"|"cancel"}    clicks its confirming button (after the reply) or its
//                                   cancelling one (before it): {"ok":null} | {"err":"no dialog"}
//   {"do":"log","level":L,"msg":M}  logs M at level L (error|warn|info) from
//                                   the target "probe": {"ok":null}
//   {"do":"throw"}                  throws an exception that nothing catches
//                                   on the main thread: no reply, the agent
//                                   ends as a panic does
//   anything else                   {"err":"bad probe line"}
//   an unknown window               {"err":"no window LABEL"}
//
// Notices: {"event":NAME,"payload":V}, {"window":LABEL,"op":"show|hide|focus|build"},
// {"open_url":URL}, {"exit":CODE}. Logs go to standard error.
//
// CORVANE_UPDATE_FEED and CORVANE_UPDATE_PUBKEY, when set, replace the
// build's release feed and signing key, and plain http to 127.0.0.1 is
// allowed for the feed and the download.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include "app.hpp"
#include "bridge/dispatch.hpp"
#include "reply_queue.hpp"
#include "json.hpp"
#include "platform/gtk/exit.hpp"
#include "log.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "platform/gtk/run.hpp"
#include "platform/gtk/updates.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using Slot = tools::ReplyQueue::Slot;

constexpr auto kLoadWait = std::chrono::seconds(15);
constexpr auto kPollEvery = std::chrono::milliseconds(50);
const std::string kBadLine = "{\"err\":\"bad probe line\"}";

// The channel's own copy of standard output. Standard output itself is
// pointed at standard error, so nothing else in the process, nor the page
// processes it starts, can put a line into the channel.
std::FILE* g_channel = stdout;

void write_stdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), g_channel);
  std::fputc('\n', g_channel);
  std::fflush(g_channel);
}

void claim_stdout() {
  int channel = dup(STDOUT_FILENO);
  if (channel < 0) return;
  std::FILE* f = fdopen(channel, "w");
  if (f == nullptr) return;
  g_channel = f;
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

tools::ReplyQueue& replies() {
  static tools::ReplyQueue queue(write_stdout);
  return queue;
}

std::string json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

std::string err_line(std::string_view text) { return "{\"err\":" + json_text(text) + "}"; }

class Observer final : public gtk::ShellObserver {
 public:
  void on_event(std::string_view name, std::string_view payload_json) override {
    // The payload is the shell's own JSON; anything unreadable goes as a string.
    std::string payload = json::parse(payload_json) ? std::string(payload_json) : json_text(payload_json);
    replies().notice("{\"event\":" + json_text(name) + ",\"payload\":" + payload + "}");
  }
  void on_window(std::string_view label, std::string_view op) override {
    replies().notice("{\"window\":" + json_text(label) + ",\"op\":" + json_text(op) + "}");
  }
  void on_open_url(std::string_view url) override { replies().notice("{\"open_url\":" + json_text(url) + "}"); }
  void on_exit(int code) override { replies().notice("{\"exit\":" + std::to_string(code) + "}"); }
};

// The agent once set-up has finished.
class Agent {
 public:
  void open(std::shared_ptr<gtk::GtkApp> app) {
    std::lock_guard lock(mu_);
    app_ = std::move(app);
    ready_.notify_all();
  }

  void wait_ready() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return app_ != nullptr; });
  }

  // Runs `fn` on the main thread and waits for its answer. The probe may
  // wait on the main thread: nothing there ever waits on the probe.
  template <typename F>
  auto on_main(F fn) -> decltype(fn(std::declval<gtk::GtkApp&>())) {
    using R = decltype(fn(std::declval<gtk::GtkApp&>()));
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    app_->run_on_main([app = app_, done, fn]() mutable { done->set_value(fn(*app)); });
    return answer.get();
  }

  // Runs `fn` on the main thread without waiting for it.
  template <typename F>
  void post(F fn) {
    app_->run_on_main([app = app_, fn]() mutable { fn(*app); });
  }

  // Calls a page function; none when `deadline` passes first.
  std::optional<Result<std::string>> call(const std::string& label, const std::string& body,
                                          std::optional<Clock::time_point> deadline) {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = done->get_future();
    app_->run_on_main([app = app_, done, label, body] {
      app->call_function(label, body, [done](Result<std::string> r) { done->set_value(std::move(r)); });
    });
    if (deadline && answer.wait_until(*deadline) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  Result<void> shot(const std::string& label, const std::string& path) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto answer = done->get_future();
    app_->run_on_main([app = app_, done, label, path] {
      app->snapshot_png(label, path, [done](Result<void> r) { done->set_value(std::move(r)); });
    });
    return answer.get();
  }

  bool exists(const std::string& label) {
    return on_main([label](gtk::GtkApp& a) { return a.window_record(label).has_value(); });
  }
  bool loaded(const std::string& label) {
    return on_main([label](gtk::GtkApp& a) { return a.page_loaded(label); });
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::shared_ptr<gtk::GtkApp> app_;
};

Agent& agent() {
  static Agent a;
  return a;
}

// The page's answer comes back as the text of one JSON object, built in the
// page so that a thrown string, an Error's message and undefined are told
// apart there.
std::string eval_body(const std::string& js) {
  return "const __probe = async function () {\n" + js +
         "\n};\n"
         "try {\n"
         "  const v = await __probe.call(window);\n"
         "  return JSON.stringify({ ok: v === undefined ? null : v });\n"
         "} catch (e) {\n"
         "  const text = typeof e === 'string' ? e\n"
         "    : (e !== null && typeof e === 'object' && typeof e.message === 'string') ? e.message : String(e);\n"
         "  return JSON.stringify({ err: text });\n"
         "}\n";
}

std::string wait_body(const std::string& js) {
  return "const __probe = async function () {\n" + js +
         "\n};\n"
         "let v;\n"
         "try { v = await __probe.call(window); } catch (e) { return '{\"falsy\":true}'; }\n"
         "if (!v) return '{\"falsy\":true}';\n"
         "try { return JSON.stringify({ ok: v }) ?? '{\"ok\":null}'; } catch (e) { return '{\"ok\":null}'; }\n";
}

// The page's JSON object as a reply line; none for a falsy wait.
std::optional<std::string> page_reply(const Result<std::string>& called) {
  if (!called) return err_line(called.error().display());
  auto outer = json::parse(*called);
  if (!outer || !outer->is_string()) return std::string("{\"ok\":null}");
  auto inner = json::parse(outer->string);
  if (!inner || !inner->is_object()) return std::string("{\"ok\":null}");
  if (inner->find("falsy")) return std::nullopt;
  if (const json::Value* e = inner->find("err")) return err_line(e->is_string() ? e->string : json::write(*e));
  // The page wrote {"ok":V} itself: passed on as written, so the value's key
  // order is the page's own.
  if (inner->find("ok") && outer->string.starts_with("{\"ok\":")) return outer->string;
  if (const json::Value* ok = inner->find("ok")) return "{\"ok\":" + json::write(*ok) + "}";
  return std::string("{\"ok\":null}");
}

std::string do_eval(const std::string& js, const std::string& label) {
  Agent& a = agent();
  if (!a.exists(label)) return err_line("no window " + label);
  auto deadline = Clock::now() + kLoadWait;
  while (!a.loaded(label)) {
    if (Clock::now() >= deadline) return err_line("page not loaded");
    std::this_thread::sleep_for(kPollEvery);
  }
  auto reply = page_reply(*a.call(label, eval_body(js), std::nullopt));
  return reply ? *reply : std::string("{\"ok\":null}");
}

std::string do_wait(const std::string& js, const std::string& label, std::uint64_t ms) {
  Agent& a = agent();
  if (!a.exists(label)) return err_line("no window " + label);
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::string body = wait_body(js);
  for (;;) {
    if (a.loaded(label)) {
      auto called = a.call(label, body, deadline);
      if (called) {
        // A page error (a syntax error in JS, say) counts as falsy too.
        if (*called) {
          if (auto reply = page_reply(*called)) return *reply;
        }
      }
    }
    if (Clock::now() >= deadline) return err_line("timeout");
    std::this_thread::sleep_for(kPollEvery);
  }
}

std::string do_win(const std::string& label) {
  auto record = agent().on_main([label](gtk::GtkApp& a) { return a.window_record(label); });
  if (!record) return "{\"ok\":null}";
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"ok\":{\"visible\":") + b(record->visible) + ",\"x\":" + std::to_string(record->x) +
         ",\"y\":" + std::to_string(record->y) + ",\"width\":" + std::to_string(record->width) +
         ",\"height\":" + std::to_string(record->height) + ",\"keep_above\":" + b(record->keep_above) +
         ",\"decorated\":" + b(record->decorated) + ",\"skip_taskbar\":" + b(record->skip_taskbar) +
         ",\"uri\":" + json_text(record->uri) + "}}";
}

std::string do_shot(const std::string& label, const std::string& path) {
  Agent& a = agent();
  if (!a.exists(label)) return err_line("no window " + label);
  auto written = a.shot(label, path);
  return written ? std::string("{\"ok\":null}") : err_line(written.error().display());
}

const std::string* text_of(const json::Value& line, std::string_view key) {
  const json::Value* v = line.find(key);
  return (v && v->is_string()) ? &v->string : nullptr;
}

std::optional<std::uint64_t> ms_of(const json::Value& line) {
  const json::Value* v = line.find("ms");
  if (v == nullptr || v->kind != json::Kind::Number || v->number.type != json::Number::Type::U64) return std::nullopt;
  return v->number.u;
}

std::string do_log(const json::Value& line) {
  const std::string* level = text_of(line, "level");
  const std::string* msg = text_of(line, "msg");
  if (!level || !msg) return kBadLine;
  if (*level == "error")
    log::error("probe", *msg);
  else if (*level == "warn")
    log::warn("probe", *msg);
  else if (*level == "info")
    log::info("probe", *msg);
  else
    return kBadLine;
  return "{\"ok\":null}";
}


// Work that must wait until the line's reply has been written.
using AfterReply = std::function<void()>;

// The tray icon and its menu.
std::optional<std::string> handle_tray_verbs(const json::Value& line, AfterReply& after) {
  if (const std::string* item = text_of(line, "menu")) {
    agent().wait_ready();
    std::string id = *item;
    if (!agent().on_main([id](gtk::GtkApp& a) { return a.has_menu_item(id); })) return err_line("no menu item " + id);
    // Not waited for: the action may block the loop or end the process.
    after = [id] { agent().post([id](gtk::GtkApp& a) { (void)a.activate_menu_item(id); }); };
    return std::string("{\"ok\":null}");
  }
  if (const std::string* verb = text_of(line, "tray")) {
    agent().wait_ready();
    if (*verb == "click")
      return agent().on_main([](gtk::GtkApp& a) { return a.tray_click(); }) ? std::string("{\"ok\":null}")
                                                                            : err_line("no tray icon");
    if (*verb == "backend")
      return "{\"ok\":" + json_text(agent().on_main([](gtk::GtkApp& a) { return a.tray_backend(); })) + "}";
    if (*verb == "geometry") {
      auto g = agent().on_main([](gtk::GtkApp& a) { return a.tray_geometry(); });
      if (!g) return std::string("{\"ok\":null}");
      return "{\"ok\":{\"x\":" + std::to_string(g->x) + ",\"y\":" + std::to_string(g->y) +
             ",\"width\":" + std::to_string(g->width) + ",\"height\":" + std::to_string(g->height) + "}}";
    }
    return kBadLine;
  }
  return std::nullopt;
}

// The quit confirmation. "Keep working" is clicked before the reply, so the
// dialog is gone once it is read; "Quit anyway" after it, so that the reply
// comes before the quit's {"exit":0}.
std::optional<std::string> handle_dialog_verbs(const json::Value& line, AfterReply& after) {
  const std::string* verb = text_of(line, "dialog");
  if (verb == nullptr) return std::nullopt;
  if (*verb != "get" && *verb != "accept" && *verb != "cancel") return kBadLine;
  Agent& a = agent();
  a.wait_ready();
  if (*verb == "get") {
    auto view = a.on_main([](gtk::GtkApp&) { return gtk::quit_dialog(); });
    if (!view) return std::string("{\"ok\":null}");
    return "{\"ok\":{\"title\":" + json_text(view->title) + ",\"text\":" + json_text(view->text) +
           ",\"ok\":" + json_text(view->ok) + ",\"cancel\":" + json_text(view->cancel) + "}}";
  }
  if (*verb == "cancel")
    return a.on_main([](gtk::GtkApp&) { return gtk::answer_quit_dialog(false); }) ? std::string("{\"ok\":null}")
                                                                                 : err_line("no dialog");
  if (!a.on_main([](gtk::GtkApp&) { return gtk::quit_dialog().has_value(); })) return err_line("no dialog");
  after = [] { agent().post([](gtk::GtkApp&) { (void)gtk::answer_quit_dialog(true); }); };
  return std::string("{\"ok\":null}");
}

std::string handle(const std::string& text, AfterReply& after) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return kBadLine;
  const json::Value& line = *parsed;
  if (auto reply = handle_tray_verbs(line, after)) return *reply;
  if (auto reply = handle_dialog_verbs(line, after)) return *reply;
  const std::string* label = text_of(line, "in");

  if (const std::string* js = text_of(line, "eval")) {
    if (!label) return kBadLine;
    agent().wait_ready();
    return do_eval(*js, *label);
  }
  if (const std::string* js = text_of(line, "wait")) {
    auto ms = ms_of(line);
    if (!label || !ms) return kBadLine;
    agent().wait_ready();
    return do_wait(*js, *label, *ms);
  }
  if (const std::string* win = text_of(line, "win")) {
    agent().wait_ready();
    return do_win(*win);
  }
  if (const std::string* shot = text_of(line, "shot")) {
    const std::string* png = text_of(line, "png");
    if (!png) return kBadLine;
    agent().wait_ready();
    return do_shot(*shot, *png);
  }
  if (const std::string* verb = text_of(line, "do")) {
    if (*verb == "log") return do_log(line);
    if (*verb == "throw") {
      agent().wait_ready();
      agent().on_main([](gtk::GtkApp&) -> bool { throw std::runtime_error("probe: thrown on the main thread"); });
      return "{\"ok\":null}";
    }
    auto ms = ms_of(line);
    if (*verb != "sleep" || !ms) return kBadLine;
    agent().wait_ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    return "{\"ok\":null}";
  }
  return kBadLine;
}

void read_channel() {
  std::string line;
  while (std::getline(std::cin, line)) {
    Slot slot = replies().reserve();
    std::thread([line, slot] {
      AfterReply after;
      replies().complete(slot, handle(line, after));
      if (after) {
        replies().wait_written(slot);
        after();
      }
    }).detach();
  }
}

}  // namespace

int main() {
  claim_stdout();
  // Accessibility is of no use to the tests, and its session services would
  // start with the test session's standard output.
  setenv("NO_AT_BRIDGE", "1", 0);
  setenv("WEBKIT_A11Y_BUS_ADDRESS", "unix:path=/nonexistent/corvane-probe-a11y", 0);
  static Observer observer;

  gtk::RunOptions options;
  options.observer = &observer;
  options.log_output = stderr;
  // A feed of the test's own, which may be plain http on 127.0.0.1; the
  // shipped agent takes neither setting from its environment.
  const char* feed = std::getenv("CORVANE_UPDATE_FEED");
  const char* pubkey = std::getenv("CORVANE_UPDATE_PUBKEY");
  if ((feed && *feed) || (pubkey && *pubkey)) {
    update::Settings settings = gtk::default_update_settings();
    if (feed && *feed) settings.endpoint = feed;
    if (pubkey && *pubkey) settings.public_key = pubkey;
    settings.allow_loopback_http = true;
    options.update_settings = std::move(settings);
  }
  // Not before: the agent forks its crash child first.
  options.on_forked = [] { std::thread(read_channel).detach(); };
  options.start_core = app::start_desktop;
  options.on_setup_done = [](const std::shared_ptr<gtk::GtkApp>& app) { agent().open(app); };
  gtk::run(options);
}
