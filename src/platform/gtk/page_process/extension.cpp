// Loaded by WebKit into every page process of the agent before its first
// page, from the folder the shell names (web_context.cpp). It tunes the
// process's allocator as the shell tunes its own (allocator.hpp), and it
// carries the bridge's messages as strings (page_messages.hpp):
//
//   - every frame's window gets a post function, which the shim takes before
//     any page script runs; each call sends the page's JSON to the agent and
//     calls back once with ("ok", reply JSON) or ("error", text);
//   - an event the agent sends is handed to the main frame's
//     window.__corvane.deliver, as the agent's own delivery by script would;
//   - a script the agent runs (its first-layout wait, the test probe's
//     evaluations) runs in the main frame and answers its result as JSON.
//
// Which page may call what is the agent's to decide, for every message; this
// side only carries them.
//
// Built without the sanitizers whatever the build: the page process is not
// instrumented, and an instrumented library would not load into it.

#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "platform/gtk/allocator.hpp"
#include "platform/gtk/page_messages.hpp"

namespace {

using corvane::gtk::kEvalMessage;
using corvane::gtk::kEventMessage;
using corvane::gtk::kHelloMessage;
using corvane::gtk::kNativePostName;
using corvane::gtk::kPostMessage;

WebKitWebExtension* g_extension = nullptr;
constexpr const char* kMainContextKey = "corvane-main-context";

// Calls the page's callback once; whatever it throws stays in the page.
void answer(JSCValue* done, const char* kind, const char* text) {
  if (JSCValue* r = jsc_value_function_call(done, G_TYPE_STRING, kind, G_TYPE_STRING, text, G_TYPE_NONE))
    g_object_unref(r);
  jsc_context_clear_exception(jsc_value_get_context(done));
}

void on_view_reply(GObject* page, GAsyncResult* result, gpointer data) {
  JSCValue* done = static_cast<JSCValue*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
  GVariant* p = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (p != nullptr && g_variant_is_of_type(p, G_VARIANT_TYPE_STRING))
    answer(done, "ok", g_variant_get_string(p, nullptr));
  else
    answer(done, "error", error ? error->message : "the agent's answer was unreadable");
  if (reply) g_object_unref(reply);
  if (error) g_error_free(error);
  g_object_unref(done);
}

// The page's post(text, done). The page is looked up by its id at each call,
// so a function kept past its page answers instead of touching it.
void on_page_post(const char* text, JSCValue* done, gpointer data) {
  if (done == nullptr || !jsc_value_is_function(done)) return;
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, *static_cast<guint64*>(data));
  if (page == nullptr) return answer(done, "error", "the page is gone");
  if (text == nullptr || !g_utf8_validate(text, -1, nullptr)) return answer(done, "error", "the message is not text");
  g_object_ref(done);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kPostMessage, g_variant_new_string(text)),
                                       nullptr, on_view_reply, done);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* post = jsc_value_new_function(
      context, kNativePostName, G_CALLBACK(on_page_post), new guint64(webkit_web_page_get_id(page)),
      [](gpointer id) { delete static_cast<guint64*>(id); }, G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
  jsc_context_set_value(context, kNativePostName, post);
  g_object_unref(post);
  // Events go to the main frame's window; the page keeps its newest one.
  if (webkit_frame_is_main_frame(frame))
    g_object_set_data_full(G_OBJECT(page), kMainContextKey, g_object_ref(context), g_object_unref);
  g_object_unref(context);
}

// One evaluation's reply, sent once: by the settled promise, or, if the
// page never settles it, when the engine lets go of the callback.
struct Evaluation {
  WebKitUserMessage* message;
  bool answered = false;

  void reply(bool ok, const char* text) {
    if (answered) return;
    answered = true;
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(kEvalMessage, g_variant_new("(bs)", ok, text)));
  }
  ~Evaluation() {
    reply(false, "the page let go of the script without an answer");
    g_object_unref(message);
  }
};

void on_settled(gboolean ok, const char* text, gpointer data) {
  static_cast<Evaluation*>(data)->reply(ok, text ? text : "null");
}

// What an exception left in `context`, if any, cleared; for a reply.
bool take_exception(JSCContext* context, Evaluation& eval) {
  JSCException* e = jsc_context_get_exception(context);
  if (e == nullptr) return false;
  // As String(e) says it in the page: "SyntaxError: Unexpected token ...".
  std::string text = jsc_exception_get_name(e) ? jsc_exception_get_name(e) : "Error";
  if (const char* why = jsc_exception_get_message(e); why && *why) text = text + ": " + why;
  eval.reply(false, text.c_str());
  jsc_context_clear_exception(context);
  return true;
}

// Settles a value the way the agent reads it: JSON of what it resolves to.
constexpr const char* kSettle =
    "(function (result, done) {"
    "  Promise.resolve(result).then((v) => {"
    "    let text;"
    "    try { text = JSON.stringify(v); } catch (e) { done(false, String(e)); return; }"
    "    done(true, text === undefined ? 'null' : text);"
    "  }, (e) => done(false, String(e)));"
    "})";

void evaluate(WebKitWebPage* page, WebKitUserMessage* message) {
  auto* eval = new Evaluation{WEBKIT_USER_MESSAGE(g_object_ref(message))};
  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kMainContextKey));
  GVariant* p = webkit_user_message_get_parameters(message);
  if (context == nullptr || p == nullptr || !g_variant_is_of_type(p, G_VARIANT_TYPE_STRING)) {
    eval->reply(false, context == nullptr ? "the page has no document yet" : "no script to run");
    delete eval;
    return;
  }
  std::string source = "(async function () {\n";
  source += g_variant_get_string(p, nullptr);
  source += "\n})";
  JSCValue* run = jsc_context_evaluate(context, source.c_str(), static_cast<gssize>(source.size()));
  JSCValue* result = nullptr;
  if (!take_exception(context, *eval) && jsc_value_is_function(run))
    result = jsc_value_function_call(run, G_TYPE_NONE);
  JSCValue* settle = nullptr;
  if (result != nullptr && !take_exception(context, *eval)) settle = jsc_context_evaluate(context, kSettle, -1);
  if (settle != nullptr && jsc_value_is_function(settle)) {
    // The callback owns the evaluation from here.
    JSCValue* done = jsc_value_new_function(context, nullptr, G_CALLBACK(on_settled), eval,
                                            [](gpointer e) { delete static_cast<Evaluation*>(e); }, G_TYPE_NONE, 2,
                                            G_TYPE_BOOLEAN, G_TYPE_STRING);
    eval = nullptr;
    if (JSCValue* r = jsc_value_function_call(settle, JSC_TYPE_VALUE, result, JSC_TYPE_VALUE, done, G_TYPE_NONE))
      g_object_unref(r);
    g_object_unref(done);
    jsc_context_clear_exception(context);
  }
  delete eval;  // answered already, unless the callback took it
  for (JSCValue* v : {run, result, settle})
    if (v != nullptr) g_object_unref(v);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (std::strcmp(name, kEvalMessage) == 0) {
    evaluate(page, message);
    return TRUE;
  }
  if (std::strcmp(name, kEventMessage) != 0) return FALSE;
  GVariant* p = webkit_user_message_get_parameters(message);
  if (p == nullptr || !g_variant_is_of_type(p, G_VARIANT_TYPE("(ss)"))) return TRUE;
  const char* event = nullptr;
  const char* payload = nullptr;
  g_variant_get(p, "(&s&s)", &event, &payload);

  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kMainContextKey));
  if (context == nullptr) return TRUE;
  JSCValue* bridge = jsc_context_get_value(context, "__corvane");
  if (jsc_value_is_object(bridge)) {
    if (JSCValue* data = jsc_value_new_from_json(context, payload)) {
      if (JSCValue* r = jsc_value_object_invoke_method(bridge, "deliver", G_TYPE_STRING, event, JSC_TYPE_VALUE, data,
                                                       G_TYPE_NONE))
        g_object_unref(r);
      g_object_unref(data);
    }
  }
  jsc_context_clear_exception(context);
  g_object_unref(bridge);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kHelloMessage, nullptr), nullptr, nullptr,
                                       nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  corvane::gtk::slow_allocator_scavenger();
  g_extension = extension;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
