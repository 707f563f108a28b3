#include "glyph.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace glyph = corvane::glyph;
using glyph::Colour;
using glyph::Image;

namespace {

// A `size` x `size` image, transparent but for the centre pixel.
Image dot(int size, std::uint8_t alpha, Colour fill = {236, 238, 242}) {
  Image img{size, size, std::vector<std::uint8_t>(std::size_t(size * size * 4), 0)};
  std::size_t c = std::size_t((size / 2) * size + size / 2) * 4;
  img.rgba[c] = fill.r;
  img.rgba[c + 1] = fill.g;
  img.rgba[c + 2] = fill.b;
  img.rgba[c + 3] = alpha;
  return img;
}

struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};
Pixel pixel(const Image& img, int x, int y) {
  std::size_t i = std::size_t(y * img.width + x) * 4;
  return {img.rgba[i], img.rgba[i + 1], img.rgba[i + 2], img.rgba[i + 3]};
}

// The pixel's grey level once drawn over a panel of grey level `panel`.
int over(Pixel p, int panel) { return (p.g * p.a + panel * (255 - p.a)) / 255; }

}  // namespace

TEST(TrayGlyph, TheForegroundIsTheFirstOfTheTraysFourColours) {
  struct Case {
    const char* name;
    std::vector<unsigned long> values;
    std::optional<Colour> want;
  };
  const Case cases[] = {
      {"a light theme's dark text",
       {11822, 13364, 13878, 52428, 0, 0, 62965, 30069, 0, 20046, 39578, 1542},
       Colour{46, 52, 54}},
      {"a dark theme's light text", std::vector<unsigned long>(12, 61166), Colour{238, 238, 238}},
      {"channels past 16 bits are full", std::vector<unsigned long>(12, 0x1ffff), Colour{255, 255, 255}},
      {"too short a property", std::vector<unsigned long>(11, 0), std::nullopt},
      {"no property", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(glyph::tray_foreground(c.values), c.want);
  }
}

TEST(TrayGlyph, TintingKeepsTheShapeAndTakesTheColour) {
  Image img = dot(3, 200);
  Image out = glyph::tinted(img, {10, 20, 30});
  EXPECT_EQ(pixel(out, 1, 1), (Pixel{10, 20, 30, 200}));
  EXPECT_EQ(pixel(out, 0, 0).a, 0);
}

TEST(TrayGlyph, TheOutlineRingsTheShapeOnePixelWideUnderItsFill) {
  Image out = glyph::outlined(dot(5, 255));
  // The fill itself is untouched.
  EXPECT_EQ(pixel(out, 2, 2), (Pixel{236, 238, 242, 255}));
  // Its eight neighbours are the dark ring.
  for (auto [x, y] : {std::pair{1, 1}, {2, 1}, {3, 1}, {1, 2}, {3, 2}, {1, 3}, {2, 3}, {3, 3}})
    EXPECT_EQ(pixel(out, x, y), (Pixel{0x1e, 0x22, 0x26, 230})) << x << "," << y;
  // Two pixels away nothing is drawn.
  for (auto [x, y] : {std::pair{0, 0}, {2, 0}, {4, 2}, {0, 4}}) EXPECT_EQ(pixel(out, x, y).a, 0) << x << "," << y;

  // A half-covered edge pixel beside a covered one lies over the ring: more
  // opaque, and darker than the fill.
  Image soft = dot(3, 255);
  soft.rgba[(1 * 3 + 2) * 4 + 1] = 238;
  soft.rgba[(1 * 3 + 2) * 4 + 3] = 128;
  Pixel edge = pixel(glyph::outlined(soft), 2, 1);
  EXPECT_EQ(edge.a, 128 + 230 * 127 / 255);
  EXPECT_LT(edge.g, 238);
  EXPECT_GT(edge.g, 0x22);
}

TEST(TrayGlyph, TheOutlinedGlyphStandsOutOnLightAndDarkPanelsWhereThePlainOneDoesNot) {
  const Image plain = dot(5, 255);
  const Image ringed = glyph::outlined(plain);
  // The largest difference any pixel makes to the panel.
  auto strongest = [](const Image& img, int panel) {
    int most = 0;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) most = std::max(most, std::abs(over(pixel(img, x, y), panel) - panel));
    return most;
  };
  for (int panel : {246, 30}) {
    SCOPED_TRACE(panel);
    EXPECT_GT(strongest(ringed, panel), 150);
  }
  EXPECT_LT(strongest(plain, 246), 20) << "the light glyph alone on a light panel";
}
