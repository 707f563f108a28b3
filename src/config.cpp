#include "config.hpp"

#include <cstdlib>
#include <optional>

#include "text.hpp"

namespace corvane {
namespace {

// An environment value as configuration: none when unset, empty or not UTF-8.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  std::string s(v);
  if (!text::valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

std::string resolve_api_base() { return env_value("CORVANE_API_URL").value_or(std::string(kDefaultApiBase)); }

std::string resolve_supabase_url() {
  return env_value("CORVANE_SUPABASE_URL").value_or(std::string(kDefaultSupabaseUrl));
}

std::string resolve_supabase_anon_key() {
  return env_value("CORVANE_SUPABASE_ANON_KEY").value_or(std::string(kDefaultSupabaseAnonKey));
}

}  // namespace corvane
