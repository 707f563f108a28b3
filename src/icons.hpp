#pragma once
// Artwork the native shell draws itself (the pages' images are page assets).

#include <span>

namespace corvane::icons {

// 22 x 22 RGBA PNG of the tray item, drawn light for dark panels.
std::span<const unsigned char> tray_glyph_png();
// The default window icon: 32 x 32 RGBA pixels, top row first (4096 bytes).
std::span<const unsigned char> window_icon_rgba();

}  // namespace corvane::icons
