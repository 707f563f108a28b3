#include "categorize.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <span>

#include "app_handle.hpp"

namespace corvane::categorize {
namespace {

struct Row {
  std::string_view category;
  std::span<const std::string_view> patterns;
};

// Order matters twice over: rows are tried top to bottom and the first hit
// wins, so "ms-teams" is communication although the meeting row lists it too,
// and anything containing "code" is an IDE.
constexpr std::array<std::string_view, 18> kIdePatterns = {
    "code",    "vscode",   "cursor",   "zed",       "intellij", "idea",
    "rubymine", "pycharm", "goland",   "webstorm",  "phpstorm", "rustrover",
    "neovim",  "vim",      "emacs",    "sublime_text", "xcode", "android studio"};
constexpr std::array<std::string_view, 8> kBrowserPatterns = {
    "chrome", "firefox", "safari", "arc", "edge", "brave", "opera", "vivaldi"};
constexpr std::array<std::string_view, 9> kCommunicationPatterns = {
    "slack", "discord", "telegram", "messages", "mail", "thunderbird", "outlook", "ms-teams", "linear"};
constexpr std::array<std::string_view, 6> kMeetingPatterns = {
    "zoom", "google meet", "meet", "facetime", "webex", "ms-teams"};

constexpr std::array<Row, 4> kTable = {{
    {kIde, kIdePatterns},
    {kBrowser, kBrowserPatterns},
    {kCommunication, kCommunicationPatterns},
    {kMeeting, kMeetingPatterns},
}};

// Full case mapping under the root locale: the user's own locale must not
// change the answer (a Turkish default would turn "I" into a dotless "ı" and
// "INTELLIJ" would stop matching).
std::string lower_full(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string category_for(std::optional<std::string_view> name) {
  const std::string lowered = lower_full(name.value_or(std::string_view{}));
  for (const Row& row : kTable)
    for (std::string_view pattern : row.patterns)
      if (lowered.find(pattern) != std::string::npos) return std::string(row.category);
  return std::string(lowered.empty() ? kUnknown : kOther);
}

std::string current_category(AppHandle& app) { return category_for(app.frontmost_app_name()); }

}  // namespace corvane::categorize
