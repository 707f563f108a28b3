// The page bridge: the shim that the pages post through, the two ways its
// messages reach us, and the delivery of events to the pages.
//
// A page posts through the page-process extension's messages when its
// process loaded the extension (page_messages.hpp), and through the script
// message handler "corvane" with replies otherwise. Events, and the agent's
// own scripts, go through the extension once the page's process announced
// it, and by the engine's API otherwise.
//
// A message is {cmd, args} for one of the agent's own commands or {op, args}
// for a shell operation. Every message from a page the agent did not serve
// is refused, own commands included. Each message is answered once, on the
// main thread, with {ok: true, value} or {ok: false, error}.

#include <functional>
#include <memory>
#include <utility>

#include "bridge_shim_js.hpp"
#include "crash_forward_js.hpp"
#include "grants.hpp"
#include "log.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "platform/gtk/loop.hpp"
#include "platform/gtk/origin.hpp"
#include "platform/gtk/page_messages.hpp"

namespace corvane::gtk {
namespace {

constexpr std::string_view kTarget = "shell::bridge";
// The signal name connected in make_bridge_content repeats this as its detail after the "::", so
// both must change together.
constexpr const char* kHandlerName = "corvane";

// The page's promise for one message. Answered at most once; dropping it
// unanswered answers it with an error, so no page waits forever.
class PendingReply {
 public:
  // Takes references of its own, because the answer may come long after the signal handler
  // returned. The task that return_json posts releases them.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  explicit PendingReply(WebKitUserMessage* message) : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Runs when the last shared_ptr goes, for instance when a callback holding one is destroyed
  // without having been called.
  ~PendingReply() {
    if (!answered_) return_json("{\"ok\":false,\"error\":\"the call ended without an answer\"}");
  }

  // The value is pasted in unquoted, so a successful answer must already be JSON text: 3 gives
  // {"ok":true,"value":3}, and an empty string gives null. Error text is plain and gets its
  // quoting from append_string.
  void answer(const Result<std::string>& a) {
    std::string out;
    if (a) {
      out = "{\"ok\":true,\"value\":";
      out += a->empty() ? std::string_view("null") : std::string_view(*a);
      out += '}';
    } else {
      out = "{\"ok\":false,\"error\":";
      json::append_string(out, a.error().display());
      out += '}';
    }
    return_json(std::move(out));
  }

 private:
  // Taking the pointers out of the members makes a second answer find null and do nothing. The
  // work is posted because an operation may answer on another thread, and the posted task then
  // owns the references it was given.
  void return_json(std::string text) {
    answered_ = true;
    if (WebKitUserMessage* message = std::exchange(message_, nullptr)) {
      Loop::post([message, text = std::move(text)] {
        // A GVariant string must be valid UTF-8. With an explicit length the check also rejects an
        // embedded NUL, at which c_str() would otherwise cut the answer short.
        const char* out = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)
                              ? text.c_str()
                              : "{\"ok\":false,\"error\":\"unreadable answer\"}";
        webkit_user_message_send_reply(message, webkit_user_message_new(kPostMessage, g_variant_new_string(out)));
        g_object_unref(message);
      });
      return;
    }
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    if (reply == nullptr) return;
    Loop::post([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_from_json(context, text.c_str());
      // Text that does not parse as JSON is replaced by an error object, so the page's promise
      // still settles with the shape it expects.
      if (value == nullptr) value = jsc_value_new_from_json(context, "{\"ok\":false,\"error\":\"unreadable answer\"}");
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_ = nullptr;
  JSCContext* context_ = nullptr;
  WebKitUserMessage* message_ = nullptr;
  bool answered_ = false;
};

// Hands one of the agent's own commands to the page_call handler. The callback shares ownership of
// the reply, so it stays open until the handler answers or drops the callback. Unlike run_op, args
// goes on as it came: it may be null or something other than an object.
void run_command(Window& w, std::shared_ptr<PendingReply> pending, std::string name, const json::Value* args) {
  const auto& page_call = w.shell->app->events().page_call;
  if (!page_call) return pending->answer(fail("the agent is still starting"));
  page_call(std::move(name), args, [pending](Result<std::string> a) { pending->answer(a); });
}

void run_op(Window& w, std::shared_ptr<PendingReply> pending, const std::string& name, const json::Value* args,
            grants::Context context) {
  // The grant depends on the calling window's label as well as the operation, and is checked
  // before anything runs.
  if (auto allowed = grants::check(name, w.label, context); !allowed) return pending->answer(fail(allowed.error()));
  // OpCall promises an object, so missing or non-object args become an empty one. The call holds
  // only references to this local, the message and the name, so an operation that answers later
  // must copy what it still needs by then.
  json::Value empty = json::Value::object();
  const json::Value& a = (args != nullptr && args->is_object()) ? *args : empty;
  run_operation(OpCall{*w.shell, w, name, a}, [pending](Result<std::string> answer) { pending->answer(answer); });
}

// One message's JSON text, from either way in.
void handle(Window& w, std::shared_ptr<PendingReply> pending, std::string_view text) {
  std::optional<json::Value> message;
  if (auto parsed = json::parse(text); parsed && parsed->is_object()) message = std::move(*parsed);
  const json::Value* cmd = message ? message->find("cmd") : nullptr;
  const json::Value* op = message ? message->find("op") : nullptr;
  // A string cmd wins over op, and a cmd of another type is passed over: {"cmd": 5, "op": "x"}
  // runs the operation x. The pointer leads into message, which therefore has to outlive the
  // dispatch below.
  const json::Value* name = (cmd && cmd->is_string()) ? cmd : (op && op->is_string()) ? op : nullptr;
  if (name == nullptr) {
    return pending->answer(fail("invalid bridge message: expected {cmd, args} or {op, args}"));
  }
  const json::Value* args = message->find("args");

  // Asked again for each message, as the view may have navigated since the last one. It stands
  // before the branch because run_command makes no grants check of its own.
  const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
  if (uri == nullptr || !is_own_uri(uri)) {
    log::warn(kTarget, "refused a message from a page the agent did not serve", {{"label", w.label}});
    return pending->answer(fail(grants::refusal_text(name->string)));
  }
  // Compares pointers, not text: name is the very value that was picked above, so this tells which
  // key supplied it.
  if (name == cmd)
    run_command(w, std::move(pending), name->string, args);
  else
    run_op(w, std::move(pending), name->string, args, grants::Context::Local);
}

// The way in through the script message handler. A value without a JSON form yields a null text,
// which is handled as an empty message and so answered with an error. TRUE tells WebKit that the
// reply is taken care of, even if it comes later.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  char* text = jsc_value_to_json(value, 0);
  handle(*static_cast<Window*>(data), std::move(pending), text ? std::string_view(text) : std::string_view());
  g_free(text);
  return TRUE;
}

// The way in through the extension. The hello message sets the flag that moves deliver_event and
// evaluate_in_page over to the extension for this window. FALSE leaves messages of other names to
// WebKit's default handling.
gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, kHelloMessage) == 0) {
    w.page_messages = true;
    return TRUE;
  }
  if (g_strcmp0(name, kPostMessage) != 0) return FALSE;
  GVariant* p = webkit_user_message_get_parameters(message);
  // Reading a parameter of another type as a string would be a GLib error, so it is handled as
  // empty text and the page still gets a reply.
  const bool text = p != nullptr && g_variant_is_of_type(p, G_VARIANT_TYPE_STRING);
  handle(w, std::make_shared<PendingReply>(message), text ? g_variant_get_string(p, nullptr) : "");
  return TRUE;
}

// Carries a C++ callback through the gpointer of the C API. The caller releases it into the call,
// and the finishing callback takes it back into a unique_ptr, which frees it on each way out.
struct Evaluation {
  std::function<void(Result<std::string>)> done;
};

void on_evaluated_by_script(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> eval(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::string text = error ? error->message : "the page did not answer";
    if (error) g_error_free(error);
    return eval->done(fail(std::move(text)));
  }
  // A script that returns nothing still answers with valid JSON; undefined, null and values
  // without a JSON form all come out as null.
  std::string out = "null";
  if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    if (char* json = jsc_value_to_json(value, 0)) {
      out = json;
      g_free(json);
    }
  }
  g_object_unref(value);
  eval->done(std::move(out));
}

// The text runs as the body of an async function, so it needs a return statement to give a value,
// and a promise it returns is awaited.
void evaluate_by_script(WebKitWebView* view, const std::string& body, std::unique_ptr<Evaluation> eval) {
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_evaluated_by_script, eval.release());
}

void on_evaluated_in_page(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> eval(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
  GVariant* p = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  // The extension replies with a success flag and one text, which is the result when the flag is
  // true and the error otherwise. Another shape counts as no answer.
  if (p != nullptr && g_variant_is_of_type(p, G_VARIANT_TYPE("(bs)"))) {
    gboolean ok = FALSE;
    const char* text = nullptr;
    // The & borrows the string from the reply, so it is copied into a std::string before the reply
    // is released below.
    g_variant_get(p, "(b&s)", &ok, &text);
    if (ok)
      eval->done(std::string(text));
    else
      eval->done(fail(std::string(text)));
  } else {
    eval->done(fail(error ? std::string(error->message) : std::string("the page did not answer")));
  }
  if (reply) g_object_unref(reply);
  if (error) g_error_free(error);
}

// Finishing the call is what hands over the value and the error to free. A failure, such as a
// payload that JSON.parse rejects, is only logged, since nobody waits for the event.
void on_delivered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    log::debug(kTarget, "event delivery failed", {{"e", error->message}});
    g_error_free(error);
  }
}

// The event and its payload travel as arguments, never as script text.
constexpr const char* kDeliverBody =
    "if (window.__corvane) window.__corvane.deliver(event, JSON.parse(payload));";

}  // namespace

// The window's address becomes the signal's data, so the window must stay in place for as long as
// the manager can emit. The new manager is returned with its reference, which passes to the
// caller.
WebKitUserContentManager* make_bridge_content(Shell&, Window& window) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::corvane", G_CALLBACK(on_message), &window);

  // Turns the shim's function into a call with the window's label: for a label "main" the script
  // ends in ("main"); with append_string doing the quoting and escaping.
  std::string source(kBridgeShimSource);
  while (!source.empty() && (source.back() == '\n' || source.back() == ' ')) source.pop_back();
  source += "(";
  json::append_string(source, window.label);
  source += ");\n";
  // Runs at document start, so the shim is there before the page's own scripts, in subframes as
  // well. The two null lists put no limit on the addresses it is injected for.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  // The pages' crash reports, handed to the native client over the shim.
  std::string forwarder(kCrashForwardSource);
  // Unlike the shim, this goes into the top frame only. It is added after the shim, which it
  // relies on.
  WebKitUserScript* crash = webkit_user_script_new(forwarder.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, crash);
  webkit_user_script_unref(crash);
  return manager;
}

void evaluate_in_page(Window& window, const std::string& body, std::function<void(Result<std::string>)> done) {
  auto eval = std::make_unique<Evaluation>(Evaluation{std::move(done)});
  // Falls back to the engine's API while the page process has not announced itself, and for a body
  // that a GVariant string cannot hold, such as one with invalid UTF-8 or an embedded NUL.
  if (!window.page_messages || !g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr))
    return evaluate_by_script(window.view, body, std::move(eval));
  GVariant* source = g_variant_new_string(body.c_str());
  webkit_web_view_send_message_to_page(window.view, webkit_user_message_new(kEvalMessage, source), nullptr,
                                       on_evaluated_in_page, eval.release());
}

// Needs window.view to be set already, and the window to outlive the connection. Until this is
// connected no hello can arrive, so the window stays on the engine's API.
void connect_page_messages(Window& window) {
  g_signal_connect(window.view, "user-message-received", G_CALLBACK(on_page_message), &window);
}

void deliver_event(Shell& shell, const std::optional<std::string>& target, const std::string& event,
                   const std::string& payload_json) {
  // The observer sees the event before the checks below, so also when it is then dropped or no
  // window takes it.
  if (shell.observer) shell.observer->on_event(event, payload_json);
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
      !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) {
    log::warn(kTarget, "dropped an event that is not valid UTF-8");
    return;
  }
  for (auto& w : shell.windows) {
    // Without a target the event goes to each window that has a view; with one, only to the window
    // whose label matches.
    if (w->view == nullptr || (target && *target != w->label)) continue;
    const char* uri = webkit_web_view_get_uri(w->view);
    // A view showing a page the agent did not serve is skipped, so event payloads do not reach it.
    if (uri == nullptr || !is_own_uri(uri)) continue;
    if (w->page_messages) {
      // No callback is given, so a failed delivery on this path is not logged, unlike on the
      // script path.
      webkit_web_view_send_message_to_page(
          w->view, webkit_user_message_new(kEventMessage, g_variant_new("(ss)", event.c_str(), payload_json.c_str())),
          nullptr, nullptr, nullptr);
      continue;
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The keys become the names of the script's arguments, so they must match the event and
    // payload that kDeliverBody reads.
    g_variant_dict_insert_value(&args, "event", g_variant_new_string(event.c_str()));
    g_variant_dict_insert_value(&args, "payload", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(w->view, kDeliverBody, -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, on_delivered, nullptr);
  }
}

}  // namespace corvane::gtk
