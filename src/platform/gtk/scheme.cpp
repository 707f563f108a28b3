// The page scheme: corvane://localhost/<path> answered from the embedded
// assets, with the security policy header on the page document.

#include <string>

#include "app_config.hpp"
#include "config.hpp"
#include "log.hpp"
#include "pages.hpp"
#include "platform/gtk/origin.hpp"
#include "platform/gtk/shell.hpp"

namespace corvane::gtk {
namespace {

// The pages' policy: the built-in one plus the realtime service's origin when
// the environment names one of its own. Read once, when the scheme is
// registered at start, so every page of the run gets the same policy.
const std::string& page_policy() {
  static const std::string policy = [] {
    const auto extra = pages::service_connect_sources(resolve_supabase_url());
    return pages::with_connect_sources(app_config::kContentSecurityPolicy, extra);
  }();
  return policy;
}

void free_body(gpointer body) { delete static_cast<std::string*>(body); }

void refuse(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the one host is ours: corvane://elsewhere/ is another origin.
  if (uri == nullptr || !is_own_uri(uri, false, {})) return refuse(request, "no such page");
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = pages::resolve(path ? path : "", pages::embedded_assets(), page_policy());
  if (!served) {
    log::error("shell::scheme", "the page document is missing from the build");
    return refuse(request, "no such page");
  }

  auto* body = new std::string(std::move(served->body));
  gsize size = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, free_body, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
  page_policy();
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace corvane::gtk
