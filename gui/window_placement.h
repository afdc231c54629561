// The main window's placement rule: a main window that lies outside every monitor (for example
// after a monitor was disconnected) is moved back, centred on the primary monitor. The rule is
// a pure function of the window's and the monitors' rectangles in physical pixels; the window
// code asks it on every move, resize and scale change and on a single-instance hand-over.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace lorvex::gui {

struct PixelRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The main window's configured size in logical pixels.
inline constexpr std::int64_t kMainWindowWidth = 1200;
inline constexpr std::int64_t kMainWindowHeight = 800;
inline constexpr std::int64_t kMainWindowMinWidth = 960;
inline constexpr std::int64_t kMainWindowMinHeight = 640;

// True when the two rectangles share at least one pixel.
bool rects_intersect(const PixelRect& a, const PixelRect& b);

// Where the window must go, or nothing when it may stay. A minimized window never moves. A
// window at the minimized-position marker (x or y below -29999) gets the configured size times
// `scale`; any other keeps its size; either way the size is clamped to the target monitor (the
// primary one, else the first) and the window is centred on it.
std::optional<PixelRect> offscreen_fix(const PixelRect& window, bool minimized,
                                       std::span<const PixelRect> monitors,
                                       std::optional<std::size_t> primary, double scale);

}  // namespace lorvex::gui
