#pragma once
// The popover's placement under the tray icon and the click rule after a hide
// by focus loss: plain arithmetic, shared by both tray back ends.

#include <chrono>
#include <optional>

namespace corvane::shell {

// Where the popover goes under the tray icon, in physical pixels: centred
// under the icon 4 pixels below it, never closer than 8 to the top or left
// screen edge. `outer_width` is none when unknown (half is then 170). With a
// work area, a popover that would pass its bottom while there is more room
// above the icon opens above it instead (bottom edge 4 above the icon), and
// it is kept inside the area horizontally. It never starts above the area's
// top, nor ends below its bottom when above the icon; `max_height` is the
// room it has there (0 without a work area): taller, the page scrolls.
struct PixelRect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct PopoverSpot {
  int x = 0;
  int y = 0;
  bool above = false;
  int max_height = 0;
};
PopoverSpot popover_position(PixelRect icon, std::optional<double> outer_width, double outer_height,
                             std::optional<PixelRect> work_area);

// A click on the tray icon first takes the focus from a popover that has it,
// and that focus loss hides the popover; the click arriving right after is
// the same gesture and must not show it again.
class FocusLossClicks {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{250};

  void hidden_by_focus_loss(Clock::time_point at) { hidden_at_ = at; }
  // True for a click within kWindow after such a hide; it uses the hide up.
  bool swallows(Clock::time_point click);

 private:
  std::optional<Clock::time_point> hidden_at_;
};

}  // namespace corvane::shell
