#pragma once
// The kind of application the user has in front, as the heartbeat reports it
// in `window_category`: one of six fixed texts, worked out from the frontmost
// application's display name by an ordered table of name fragments.

#include <optional>
#include <string>
#include <string_view>

namespace corvane {
class AppHandle;
}

namespace corvane::categorize {

inline constexpr std::string_view kIde = "ide";
inline constexpr std::string_view kBrowser = "browser";
inline constexpr std::string_view kCommunication = "communication";
inline constexpr std::string_view kMeeting = "meeting";
inline constexpr std::string_view kOther = "other";
inline constexpr std::string_view kUnknown = "unknown";

// The category of an application name. The name is lower-cased by the full,
// language-independent Unicode rules and searched for each fragment of the
// table in order; the first fragment found decides. No name, or an empty one,
// is "unknown"; a name that matches nothing is "other". Never fails; invalid
// UTF-8 is read with replacement characters.
std::string category_for(std::optional<std::string_view> name);

// The category of whatever application is frontmost right now, asked afresh
// from the shell on every call. Cannot fail: an unknown frontmost application
// is "unknown".
std::string current_category(AppHandle& app);

}  // namespace corvane::categorize
