/*
 * Computes the popover's position in doubles, rounding only at the end, and separately remembers
 * the latest focus-loss hide until one click has been checked against it.
 */
#include "platform/popover.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::shell {

namespace {
// NaN becomes 0 and out-of-range values are clamped before the cast, which would otherwise be
// undefined.
int saturate_round(double v) {
  double r = std::round(v);  // half away from zero
  if (!(r == r)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int>(r);
}
}  // namespace

PopoverSpot popover_position(PixelRect icon, std::optional<double> outer_width, double outer_height,
                             std::optional<PixelRect> work) {
  double half = outer_width ? *outer_width / 2 : 170.0;
  double width = outer_width ? *outer_width : 340.0;
  double x = std::max(icon.x + icon.width / 2 - half, 8.0);
  double y = std::max(icon.y + icon.height + 4, 8.0);
  bool above = false;
  double room = 0;
  if (work) {
    double top = work->y;
    double bottom = work->y + work->height;
    // A notifier host gives a point inside its panel, which lies outside the
    // work area: the popover still starts at the area's edge.
    y = std::max(y, top);
    double room_below = bottom - (icon.y + icon.height);
    double room_above = icon.y - work->y;
    // The lower edge stays inside the area even when the icon sits in a panel below it. With an
    // area from 0 to 1040, an icon at y 1050 and a height of 600, the edge is min(1046, 1040) =
    // 1040 and y becomes 440.
    double edge_above = std::min(icon.y - 4, bottom);
    if (y + outer_height > bottom && room_above > room_below) {
      room = edge_above - top;
      y = edge_above - std::min(outer_height, room);
      above = true;
    } else {
      room = bottom - y;
    }
    x = std::min(x, work->x + work->width - width);
    // Applied after the right-hand limit so that a popover wider than the area keeps its left edge
    // inside.
    x = std::max(x, work->x);
  }
  return {saturate_round(x), saturate_round(y), above, room > 0 ? saturate_round(std::floor(room)) : 0};
}

bool FocusLossClicks::swallows(Clock::time_point click) {
  if (!hidden_at_) return false;
  bool same_gesture = click >= *hidden_at_ && click - *hidden_at_ < kWindow;
  // Cleared even when the click came too late, so one hide affects at most one click. A click 249
  // ms after the hide is swallowed, one at 250 ms is not.
  hidden_at_.reset();
  return same_gesture;
}

}  // namespace corvane::shell
