/*
 * Recolours a tray glyph given as straight RGBA, working on a copy of the input. When the panel's
 * colours are known, the first one is cut to 8 bits a channel and fills the shape; otherwise a
 * dark ring is composed beneath the glyph's own fill. Coverage comes from the alpha byte in both
 * cases.
 */
#include "glyph.hpp"

#include <algorithm>
#include <cstddef>

namespace corvane::glyph {
namespace {

constexpr Colour kRing{0x1e, 0x22, 0x26};
constexpr int kRingAlpha = 230;  // of 255

// Offset of a pixel's red byte; alpha is 3 further on. In an image 22 wide, pixel (2, 1) starts at
// (22 + 2) * 4 = 96.
std::size_t at(const Image& img, int x, int y) {
  return (std::size_t(y) * std::size_t(img.width) + std::size_t(x)) * 4;
}


}  // namespace

std::optional<Colour> tray_foreground(std::span<const unsigned long> values) {
  if (values.size() < 12) return std::nullopt;
  // Keeps the high byte: 0x8000 becomes 128. Clamping first makes an oversized value full
  // intensity instead of letting its low bits wrap into some other shade.
  auto channel = [](unsigned long v) { return std::uint8_t(std::min<unsigned long>(v, 0xffff) >> 8); };
  return Colour{channel(values[0]), channel(values[1]), channel(values[2])};
}

Image tinted(const Image& glyph, Colour colour) {
  Image out = glyph;
  for (std::size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    out.rgba[i] = colour.r;
    out.rgba[i + 1] = colour.g;
    out.rgba[i + 2] = colour.b;
  }
  return out;
}

// Neighbours are read from `glyph` and results go to `out`, otherwise the ring would grow from
// pixels already ringed. `rgba` must hold width * height * 4 bytes.
Image outlined(const Image& glyph) {
  Image out = glyph;
  for (int y = 0; y < glyph.height; ++y)
    for (int x = 0; x < glyph.width; ++x) {
      // The ring: the strongest coverage among the pixel and its 8 neighbours.
      int ring = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          int nx = x + dx, ny = y + dy;
          if (nx >= 0 && ny >= 0 && nx < glyph.width && ny < glyph.height)
            ring = std::max<int>(ring, glyph.rgba[at(glyph, nx, ny) + 3]);
        }
      // Next to a solid pixel the ring gets 255 * 230 / 255 = 230.
      ring = ring * kRingAlpha / 255;
      std::size_t i = at(glyph, x, y);
      int a = glyph.rgba[i + 3];
      // The glyph over its ring ("over", straight alpha).
      int under = ring * (255 - a) / 255;
      // Never exceeds 255, as the ring fills at most what the glyph leaves uncovered.
      int alpha = a + under;
      // Nothing to draw, and the mix below would divide by zero.
      if (alpha == 0) continue;
      // Averages the two colours weighted by their share of the alpha; half of it is added to
      // round. With a = 128 beside a solid pixel, under is 114 and alpha 242, so a red of 255 over
      // 30 gives 149. A solid pixel keeps its fill.
      auto mix = [&](int fill, int dark) { return std::uint8_t((fill * a + dark * under + alpha / 2) / alpha); };
      out.rgba[i] = mix(glyph.rgba[i], kRing.r);
      out.rgba[i + 1] = mix(glyph.rgba[i + 1], kRing.g);
      out.rgba[i + 2] = mix(glyph.rgba[i + 2], kRing.b);
      out.rgba[i + 3] = std::uint8_t(alpha);
    }
  return out;
}

}  // namespace corvane::glyph
