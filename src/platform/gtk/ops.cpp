// The shell's own operations, one table of name and handler. A name the
// grants allow but that is missing here, or listed without a handler, is
// answered as not supported on this platform. Most answer at once; the
// updater's answer later, from its own thread.

#include <array>
#include <cmath>
#include <limits>

#include "app_config.hpp"
#include "crash.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/gtk/exit.hpp"
#include "platform/gtk/updates.hpp"

namespace corvane::gtk {
namespace {

using Answer = Result<std::string>;
using Handler = Answer (*)(const OpCall&);
using LaterHandler = void (*)(const OpCall&, OpDone);

// One row of the table. A handler in run hands its answer back as the return value, while one in
// run_later takes over the OpDone and answers through it. run_operation looks at run_later first,
// so a row that had both would never reach run, and a row with neither is answered like an unknown
// name.
struct Op {
  std::string_view name;
  Handler run;  // nullptr: known, not served on this platform yet
  LaterHandler run_later = nullptr;
};

// Gives every argument error the same wording, with the key and the command in it, so a page can
// tell which argument of which call was refused.
Error bad_arg(const OpCall& c, std::string_view key, std::string_view reason) {
  return Error("invalid args `" + std::string(key) + "` for command `" + std::string(c.name) + "`: " +
               std::string(reason));
}

// Null means the key is absent. payload_json accepts that, while required turns it into an error.
const json::Value* arg(const OpCall& c, std::string_view key) { return c.args.find_last(key); }

// Checks presence only; the kind of the value is left to the caller, as pixels, text and
// crash_breadcrumb_op each expect a different one.
Result<const json::Value*> required(const OpCall& c, std::string_view key) {
  const json::Value* v = arg(c, key);
  if (v == nullptr)
    return fail(bad_arg(c, key, "command " + std::string(c.name) + " missing required key " + std::string(key)));
  return v;
}

// Pixel counts: any JSON number, rounded, within int range.
Result<int> pixels(const OpCall& c, std::string_view key) {
  const json::Value* v = CV_TRY(required(c, key));
  if (v->kind != json::Kind::Number)
    return fail(bad_arg(c, key, "invalid type: " + json::describe(*v) + ", expected a number"));
  // Only the member that matches the number's type is read. All three become a double so that one
  // range check serves them; precision lost on huge integers does not matter, as those are refused
  // below.
  double d = v->number.type == json::Number::Type::U64   ? static_cast<double>(v->number.u)
             : v->number.type == json::Number::Type::I64 ? static_cast<double>(v->number.i)
                                                         : v->number.f;
  // The limit is 1073741823, half of the int range, so even the sum of two accepted values fits an
  // int. The check must come before the rounding, because converting an infinite or oversized
  // double to an integer has no defined result.
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<int>::max() / 2)
    return fail(bad_arg(c, key, "invalid value: " + json::describe(*v) + ", expected a pixel count"));
  // Halves round away from zero: 799.5 becomes 800 and -0.5 becomes -1.
  return static_cast<int>(std::lround(d));
}

// Returns a copy of the string. An empty string passes, so a handler that needs more than that
// must check it itself.
Result<std::string> text(const OpCall& c, std::string_view key) {
  const json::Value* v = CV_TRY(required(c, key));
  if (!v->is_string()) return fail(bad_arg(c, key, "invalid type: " + json::describe(*v) + ", expected a string"));
  return v->string;
}

std::string size_json(Size s) {
  return "{\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) + "}";
}
std::string point_json(Point p) { return "{\"x\":" + std::to_string(p.x) + ",\"y\":" + std::to_string(p.y) + "}"; }
// Answers are JSON text, so a plain string has to be written as a JSON string before it is
// returned.
std::string text_json(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}
// The answer of operations that have nothing to tell: the JSON word null, not an empty string,
// which would not be valid JSON.
Answer null_answer() { return std::string("null"); }

Answer set_size_op(const OpCall& c) {
  int width = CV_TRY(pixels(c, "width"));
  int height = CV_TRY(pixels(c, "height"));
  // Tested after rounding, so a width of 0.4 has become 0 and is refused, while 0.5 has become 1
  // and passes. If both are too small, the error names the width.
  if (width < 1 || height < 1) return fail(bad_arg(c, width < 1 ? "width" : "height", "expected a positive size"));
  set_size(c.window, width, height);
  return null_answer();
}

// Unlike a size, a position may be zero or negative: an x of -100 is passed on as it is.
Answer set_position_op(const OpCall& c) {
  int x = CV_TRY(pixels(c, "x"));
  int y = CV_TRY(pixels(c, "y"));
  set_position(c.window, x, y);
  return null_answer();
}

Answer inner_size_op(const OpCall& c) { return size_json(inner_size(c.window)); }
Answer outer_size_op(const OpCall& c) { return size_json(outer_size(c.window)); }
Answer inner_position_op(const OpCall& c) { return point_json(inner_position(c.window)); }
Answer outer_position_op(const OpCall& c) { return point_json(outer_position(c.window)); }
Answer scale_factor_op(const OpCall& c) { return std::to_string(scale_factor(c.window)); }
Answer is_visible_op(const OpCall& c) { return std::string(is_visible(c.window) ? "true" : "false"); }
// This and the next two answer from the fields kept on the window's record, without asking the
// toolkit.
Answer is_decorated_op(const OpCall& c) { return std::string(c.window.decorated ? "true" : "false"); }
Answer is_resizable_op(const OpCall& c) { return std::string(c.window.resizable ? "true" : "false"); }
Answer is_always_on_top_op(const OpCall& c) { return std::string(c.window.keep_above ? "true" : "false"); }

Answer hide_op(const OpCall& c) {
  hide(c.shell, c.window);
  return null_answer();
}
Answer show_op(const OpCall& c) {
  show(c.shell, c.window);
  return null_answer();
}
Answer focus_op(const OpCall& c) {
  focus(c.shell, c.window);
  return null_answer();
}

Answer start_dragging_op(const OpCall& c) {
  start_dragging(c.window);
  return null_answer();
}

Answer start_resize_dragging_op(const OpCall& c) {
  std::string direction = CV_TRY(text(c, "direction"));
  // The direction's name is judged by start_resize_dragging; its refusal goes back to the page as
  // an error about that argument.
  if (auto started = start_resize_dragging(c.window, direction); !started)
    return fail(bad_arg(c, "direction", started.error().display()));
  return null_answer();
}

// The payload is optional, and a missing one is delivered as null. A present one is written out
// again from its parsed value.
std::string payload_json(const OpCall& c) {
  const json::Value* payload = arg(c, "payload");
  return payload ? json::write(*payload) : std::string("null");
}

Answer emit_op(const OpCall& c) {
  std::string event = CV_TRY(text(c, "event"));
  // No target is passed here, where emit_to_op passes the one the page named.
  deliver_event(c.shell, std::nullopt, event, payload_json(c));
  return null_answer();
}

Answer emit_to_op(const OpCall& c) {
  std::string target = CV_TRY(text(c, "target"));
  std::string event = CV_TRY(text(c, "event"));
  deliver_event(c.shell, target, event, payload_json(c));
  return null_answer();
}

// Listening lives in the page's shim; the native side keeps no list.
Answer listen_op(const OpCall&) { return null_answer(); }

Answer app_name_op(const OpCall&) { return text_json(app_config::kProductName); }
Answer app_version_op(const OpCall&) { return text_json(app_config::kVersion); }
Answer app_identifier_op(const OpCall&) { return text_json(app_config::kIdentifier); }

// The update banner's "Restart now": the final exit's leave, then the
// executable the agent started from, the new version once one is installed.
Answer restart_op(const OpCall& c) {
  restart_app(*c.shell.app);
  return null_answer();
}

// The pages' crash reports: the envelope as its serialised text, the
// breadcrumb as an object.
Answer crash_envelope_op(const OpCall& c) {
  std::string body = CV_TRY(text(c, "envelope"));
  // The text is handed on without being parsed here, and a refusal from the crash code is reported
  // as a bad envelope argument.
  if (auto sent = crash::forward_page_envelope(body); !sent) return fail(bad_arg(c, "envelope", sent.error().display()));
  return null_answer();
}

Answer crash_breadcrumb_op(const OpCall& c) {
  const json::Value* crumb = CV_TRY(required(c, "breadcrumb"));
  if (!crumb->is_object())
    return fail(bad_arg(c, "breadcrumb", "invalid type: " + json::describe(*crumb) + ", expected an object"));
  if (auto kept = crash::forward_page_breadcrumb(json::write(*crumb)); !kept)
    return fail(bad_arg(c, "breadcrumb", kept.error().display()));
  return null_answer();
}

// Names are matched exactly and the first match wins, so a second row with the same name would
// never be reached.
constexpr auto kOps = std::to_array<Op>({
    {"window.set_size", set_size_op},
    {"window.set_position", set_position_op},
    {"window.inner_size", inner_size_op},
    {"window.outer_size", outer_size_op},
    {"window.inner_position", inner_position_op},
    {"window.outer_position", outer_position_op},
    {"window.scale_factor", scale_factor_op},
    {"window.is_visible", is_visible_op},
    {"window.is_decorated", is_decorated_op},
    {"window.is_resizable", is_resizable_op},
    {"window.is_always_on_top", is_always_on_top_op},
    {"window.hide", hide_op},
    {"window.show", show_op},
    {"window.set_focus", focus_op},
    // Closing hides: the windows live as long as the agent.
    {"window.close", hide_op},
    {"window.start_dragging", start_dragging_op},
    {"window.start_resize_dragging", start_resize_dragging_op},
    {"event.emit", emit_op},
    {"event.emit_to", emit_to_op},
    {"event.listen", listen_op},
    {"event.unlisten", listen_op},
    {"app.name", app_name_op},
    {"app.version", app_version_op},
    {"app.identifier", app_identifier_op},
    {"updater.check", nullptr, update_check_op},
    // Installing is the download's last step here: a download that is not
    // installed at once has nowhere safe to wait.
    {"updater.download", nullptr},
    {"updater.install", nullptr},
    {"updater.download_and_install", nullptr, update_install_op},
    {"process.restart", restart_op},
    {"crash.envelope", crash_envelope_op},
    {"crash.breadcrumb", crash_breadcrumb_op},
});

}  // namespace

// Gives only the text, which the caller wraps as a failure, such as "Command updater.install is
// not supported on this platform".
std::string unsupported_text(std::string_view op) {
  return "Command " + std::string(op) + " is not supported on this platform";
}

void run_operation(const OpCall& call, OpDone done) {
  for (const Op& op : kOps)
    if (op.name == call.name) {
      // done is moved into the handler, so nothing after this may use it; returning here keeps the
      // call from being answered twice.
      if (op.run_later) return op.run_later(call, std::move(done));
      // For a row such as updater.download, leaving the loop leads to the same answer as a name
      // that is not listed.
      if (op.run == nullptr) break;
      return done(op.run(call));
    }
  done(fail(unsupported_text(call.name)));
}

}  // namespace corvane::gtk
