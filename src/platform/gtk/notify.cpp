// Desktop notifications as one asynchronous Notify call on the session bus:
// a notification server that is slow or absent never holds up the loop.

#include "platform/gtk/shell.hpp"

namespace corvane::gtk {
namespace {

struct NotifyCall {
  std::string title;
  std::string body;
  std::function<void(Result<void>)> done;
};

void finish(NotifyCall* call, GError* error) {
  std::unique_ptr<NotifyCall> owned(call);
  if (error) {
    std::string text = error->message;
    g_error_free(error);
    return owned->done(fail(std::move(text)));
  }
  owned->done({});
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  finish(static_cast<NotifyCall*>(data), error);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<NotifyCall*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) return finish(call, error);
  // Servers may read the body as markup; the text is the page's, so escape it.
  gchar* body = g_markup_escape_text(call->body.c_str(), -1);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* params = g_variant_new("(susssasa{sv}i)", "Corvane", 0u, "", call->title.c_str(), body, &actions, &hints, -1);
  g_free(body);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_notified, call);
  g_object_unref(bus);
}

}  // namespace

void send_notification(std::string title, std::string body, std::function<void(Result<void>)> done) {
  auto* call = new NotifyCall{std::move(title), std::move(body), std::move(done)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, call);
}

}  // namespace corvane::gtk
