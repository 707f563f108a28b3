#pragma once
// Artwork the native shell draws itself (the pages' images are page assets).

#include <span>

namespace corvane::icons {

// 22 x 22 RGBA PNG of the tray item, drawn light; only its shape is used
// as it stands (the shell colours it for the panel).
std::span<const unsigned char> tray_glyph_png();
// The same glyph as a symbolic icon (SVG) that a notifier host colours.
std::span<const unsigned char> tray_glyph_symbolic_svg();
// Its name in an icon theme.
inline constexpr const char* kTrayIconName = "app.corvane.agent-symbolic";
// The default window icon: 32 x 32 RGBA pixels, top row first (4096 bytes).
std::span<const unsigned char> window_icon_rgba();

}  // namespace corvane::icons
