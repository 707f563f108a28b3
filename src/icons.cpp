#include "icons.hpp"

// Written by CMake from icons/ (kTrayGlyphPng, kTraySymbolicSvg, kWindowIconRgba).
#include "icon_bytes.inc"

namespace corvane::icons {

static_assert(sizeof kWindowIconRgba == 32 * 32 * 4);

std::span<const unsigned char> tray_glyph_png() { return kTrayGlyphPng; }
std::span<const unsigned char> tray_glyph_symbolic_svg() { return kTraySymbolicSvg; }
std::span<const unsigned char> window_icon_rgba() { return kWindowIconRgba; }

}  // namespace corvane::icons
