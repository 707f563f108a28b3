// corvane-cmd: the real core on the headless shell, spoken to in JSON lines.
//
// Standard input, one JSON object per line:
//   {"cmd":"NAME","args":{...}}   a page call; answered {"ok":VALUE} or {"err":"TEXT"}
//   {"do":"sleep","ms":N}         waits N ms before reading on; answered {"ok":null}
//   {"do":"spawn_presence"}       starts the heartbeat loop and the hourly upload
//   {"do":"leave_session"}        runs the quit-time leave to its end
//   {"do":"set_idle","seconds":N} the idle time the shell reports (null: unknown)
//   {"do":"set_frontmost","name":TEXT}  the frontmost application (null: none)
// Exactly one reply line per input line, in input order, even when task
// commands finish out of order. Between replies, what the core does to the
// shell is written as it happens:
//   {"event":"NAME","payload":...}  {"window":"LABEL","op":"show|hide|focus|build"}
//   {"open_url":"URL"}
// Logs go to standard error. At the end of input every pending call is
// answered and the process exits 0.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "bridge/dispatch.hpp"
#include "error.hpp"
#include "heartbeat.hpp"
#include "json.hpp"
#include "log.hpp"
#include "platform/headless/headless.hpp"
#include "reply_queue.hpp"
#include "record.hpp"
#include "runtime.hpp"
#include "state.hpp"

namespace {

using namespace corvane;
using commands::Answer;

struct Driver {
  std::shared_ptr<HeadlessApp> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<rt::Clock> clock;
  tools::ReplyQueue* replies = nullptr;
};

// A `do` verb runs on the reading thread: the script's next line is read only
// once it has answered, which is what lets a script wait for time to pass.
using VerbFn = Answer (*)(Driver&, const json::Value& line);
struct Verb {
  std::string_view name;
  VerbFn run;
};

template <typename T>
Result<T> verb_arg(const json::Value& line, std::string_view verb, std::string_view key) {
  const json::Value* v = line.find(key);
  if (v == nullptr) return fail("do " + std::string(verb) + " needs `" + std::string(key) + "`");
  auto r = json::read_value<T>(*v);
  if (!r) return fail("invalid `" + std::string(key) + "` for do " + std::string(verb) + ": " + r.error().display());
  return r;
}

Answer sleep_verb(Driver& d, const json::Value& line) {
  // u32 milliseconds: about 49 days at most, far from any clock overflow.
  auto ms = CV_TRY(verb_arg<std::uint32_t>(line, "sleep", "ms"));
  d.clock->sleep_for(std::chrono::milliseconds(ms));
  return commands::answer_null();
}

Answer spawn_presence_verb(Driver& d, const json::Value&) {
  heartbeat::spawn(*d.app);
  return commands::answer_null();
}

Answer leave_session_verb(Driver& d, const json::Value&) {
  heartbeat::leave_session(*d.state);
  return commands::answer_null();
}

Answer set_idle_verb(Driver& d, const json::Value& line) {
  auto seconds = CV_TRY(verb_arg<std::optional<std::uint64_t>>(line, "set_idle", "seconds"));
  d.app->set_idle_seconds(seconds);
  return commands::answer_null();
}

Answer set_frontmost_verb(Driver& d, const json::Value& line) {
  auto name = CV_TRY(verb_arg<std::optional<std::string>>(line, "set_frontmost", "name"));
  d.app->set_frontmost(std::move(name));
  return commands::answer_null();
}

constexpr Verb kVerbs[] = {
    {"sleep", sleep_verb},
    {"spawn_presence", spawn_presence_verb},
    {"leave_session", leave_session_verb},
    {"set_idle", set_idle_verb},
    {"set_frontmost", set_frontmost_verb},
};

const Verb* find_verb(std::string_view name) {
  for (const Verb& v : kVerbs)
    if (v.name == name) return &v;
  return nullptr;
}

std::string notice_line(const HeadlessNotice& n) {
  std::string out;
  switch (n.kind) {
    case HeadlessNotice::Kind::Event:
      out = "{\"event\":";
      json::append_string(out, n.name);
      out += ",\"payload\":";
      // The payload is the core's own JSON; anything else would break the
      // line, so it is passed on as a string instead.
      if (n.payload.empty())
        out += "null";
      else if (json::parse(n.payload))
        out += n.payload;
      else
        json::append_string(out, n.payload);
      out += '}';
      break;
    case HeadlessNotice::Kind::Window:
      out = "{\"window\":";
      json::append_string(out, n.name);
      out += ",\"op\":";
      json::append_string(out, n.payload);
      out += '}';
      break;
    case HeadlessNotice::Kind::OpenUrl:
      out = "{\"open_url\":";
      json::append_string(out, n.name);
      out += '}';
      break;
    case HeadlessNotice::Kind::Shell:
      out = "{\"shell\":";
      json::append_string(out, n.name);
      out += ",\"payload\":";
      json::append_string(out, n.payload);
      out += '}';
      break;
  }
  return out;
}

void handle_line(Driver& d, std::string_view text, tools::ReplyQueue::Slot slot) {
  auto answer_now = [&](Answer a) { d.replies->complete(slot, tools::reply_line(a)); };

  auto parsed = json::parse(text);
  if (!parsed) return answer_now(fail("invalid input line: " + parsed.error().display()));
  const json::Value& line = *parsed;
  if (!line.is_object()) return answer_now(fail("invalid input line: expected a JSON object"));

  if (const json::Value* cmd = line.find("cmd")) {
    if (!cmd->is_string()) return answer_now(fail("invalid input line: `cmd` must be a string"));
    commands::Call call;
    call.name = cmd->string;
    if (const json::Value* args = line.find("args")) call.payload = *args;
    call.state = d.state;
    call.app = d.app;
    tools::ReplyQueue* replies = d.replies;
    bool handled =
        commands::dispatch(call, [replies, slot](Answer a) { replies->complete(slot, tools::reply_line(a)); });
    if (!handled) answer_now(fail(commands::not_found_text(call.name)));
    return;
  }

  if (const json::Value* verb = line.find("do")) {
    if (!verb->is_string()) return answer_now(fail("invalid input line: `do` must be a string"));
    const Verb* v = find_verb(verb->string);
    if (v == nullptr) return answer_now(fail("unknown do verb `" + verb->string + "`"));
    return answer_now(v->run(d, line));
  }

  answer_now(fail("invalid input line: expected a `cmd` or a `do` key"));
}

void write_stdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  log::init();
  log::set_output(stderr);

  tools::ReplyQueue replies(write_stdout);

  auto app = std::make_shared<HeadlessApp>();
  // The popover exists from start-up in the real shell.
  app->add_window(std::string(kTrayLabel), false);
  app->set_observer([&replies](const HeadlessNotice& n) { replies.notice(notice_line(n)); });

  auto clock = rt::Clock::real();
  auto state = app::start_state(app);
  if (!state) {
    std::fprintf(stderr, "corvane-cmd: %s\n", state.error().debug().c_str());
    return 101;
  }

  Driver d{app, *state, clock, &replies};
  std::string line;
  while (std::getline(std::cin, line)) handle_line(d, line, replies.reserve());
  replies.wait_all();

  // Background tasks may still hold the state; ending here without running
  // static destructors keeps them from racing a teardown. Every line was
  // flushed as it was written.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
