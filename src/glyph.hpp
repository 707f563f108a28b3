#pragma once
// The tray glyph is a template: only its shape (the alpha of each pixel)
// counts, and the panel decides its colour, as a menu bar draws a template
// image in its own. These are the pixel rules the shell applies to it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::glyph {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};

// Straight (not premultiplied) RGBA, top row first, 4 bytes a pixel.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

// The foreground an XEmbed tray asks its icons to draw in: the first of the
// four colours of _NET_SYSTEM_TRAY_COLORS (12 values, 16 bits a channel).
// None when the property holds fewer values.
std::optional<Colour> tray_foreground(std::span<const unsigned long> values);

// The glyph's shape filled with `colour`.
Image tinted(const Image& glyph, Colour colour);

// The glyph for a panel whose colour is unknown: its own light fill inside a
// dark ring one pixel wide, which reads on light and dark panels alike. The
// ring needs a free pixel around the shape; at the image's edge it is cut.
Image outlined(const Image& glyph);

}  // namespace corvane::glyph
