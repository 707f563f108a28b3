#pragma once
// Which pages count as the agent's own: the ones it serves from its scheme,
// or, in a development build, the local page server. Everything else is
// foreign: it may not be navigated to and gets nothing from the bridge.

#include <string>
#include <string_view>

namespace corvane::gtk {

inline constexpr std::string_view kPageScheme = "corvane";
inline constexpr std::string_view kPageOrigin = "corvane://localhost";

#ifdef CORVANE_DEV_BUILD
inline constexpr bool kDevBuild = true;
#else
inline constexpr bool kDevBuild = false;
#endif

// True when `uri` is on our own origin, or on the origin of `dev_server_url`
// when `dev_build`. A blob: URL counts by the origin it was made on. The
// comparison is exact: another port, host, user part or scheme is foreign.
bool is_own_uri(std::string_view uri, bool dev_build, std::string_view dev_server_url);
// The same with this build's settings.
bool is_own_uri(std::string_view uri);

// Where a window's route is loaded from in this build.
std::string page_url(std::string_view route);

}  // namespace corvane::gtk
