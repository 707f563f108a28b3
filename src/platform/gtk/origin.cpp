/*
 * Decides whether a URL belongs to the agent by cutting it down to its origin and comparing that
 * text exactly, and builds page addresses from the same origins.
 */
#include "platform/gtk/origin.hpp"

#include "app_config.hpp"

namespace corvane::gtk {
namespace {

// "scheme://host[:port]" of a URL with an authority; empty for anything else.
std::string_view origin_of(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::size_t end = url.find_first_of("/?#", sep + 3);
  return url.substr(0, end == std::string_view::npos ? url.size() : end);
}

}  // namespace

bool is_own_uri(std::string_view uri, bool dev_build, std::string_view dev_server_url) {
  if (uri.starts_with("blob:")) uri.remove_prefix(5);
  std::string_view origin = origin_of(uri);
  // Needed before the comparisons: a development URL without an authority also gives an empty
  // origin, and the two would match.
  if (origin.empty()) return false;
  if (origin == kPageOrigin) return true;
  return dev_build && origin == origin_of(dev_server_url);
}

bool is_own_uri(std::string_view uri) { return is_own_uri(uri, kDevBuild, app_config::kDevServerUrl); }

std::string page_url(std::string_view route) {
  if constexpr (kDevBuild) {
    std::string base(origin_of(app_config::kDevServerUrl));
    return base + std::string(route);
  } else {
    return std::string(kPageOrigin) + std::string(route);
  }
}

}  // namespace corvane::gtk
