// The main window's placement rule: see window_placement.h.
#include "gui/window_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lorvex::gui {
namespace {

// Signed addition overflows only when both operands have the same sign, so the sign of `b` alone
// tells which limit to return.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The clamp comes before the cast because converting a double outside the int64 range is
// undefined; an infinite scale therefore ends at 4294967295, and a tiny one at 1.
std::int64_t scaled(std::int64_t logical, double scale) {
  const double v = std::round(static_cast<double>(logical) * scale);
  return static_cast<std::int64_t>(std::clamp(v, 1.0, 4294967295.0));
}

}  // namespace

// Right and bottom edges are exclusive: a window at x = 1920 does not meet a monitor covering x =
// 0 with width 1920, since 1920 < 1920 is false.
bool rects_intersect(const PixelRect& a, const PixelRect& b) {
  return a.x < saturating_add(b.x, b.width) && b.x < saturating_add(a.x, a.width) &&
         a.y < saturating_add(b.y, b.height) && b.y < saturating_add(a.y, a.height);
}

std::optional<PixelRect> offscreen_fix(const PixelRect& window, bool minimized,
                                       std::span<const PixelRect> monitors,
                                       std::optional<std::size_t> primary, double scale) {
  if (minimized) return std::nullopt;
  for (const auto& m : monitors) {
    if (rects_intersect(window, m)) return std::nullopt;
  }
  if (monitors.empty()) return std::nullopt;
  // A primary index past the end of the list falls back to the first monitor; the empty check
  // above is what makes `front()` valid.
  const PixelRect& target =
      primary && *primary < monitors.size() ? monitors[*primary] : monitors.front();
  std::int64_t width = window.width;
  std::int64_t height = window.height;
  if (window.x < -29999 || window.y < -29999) {
    width = scaled(kMainWindowWidth, scale > 0 ? scale : 1.0);
    height = scaled(kMainWindowHeight, scale > 0 ? scale : 1.0);
  }
  width = std::min(target.width, width);
  height = std::min(target.height, height);
  // Sizes are already clamped, so the margins are not negative: 1200x800 on a 1920x1080 monitor at
  // 0,0 goes to 360,140.
  return PixelRect{target.x + (target.width - width) / 2, target.y + (target.height - height) / 2,
                   width, height};
}

}  // namespace lorvex::gui
