// The design tables and colour arithmetic; see deck_design.h.
#include "core/deck/deck_design.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/helpers/unicode_text.h"

namespace lorvex::deck {
namespace {

// default_palette() returns row 0, so the order matters. Colours are six upper-case hex digits
// without "#", the form normalize_hex_color produces.
constexpr std::array<BuiltinPalette, 3> kPalettes = {{
    {"business", "1F3A5F", "F28C28", "2B2B2B", "6B7280", "F1F4F9", "2B4C7E", "D9DEE7"},
    {"tech", "0F172A", "06B6D4", "1E293B", "64748B", "F1F5F9", "1E293B", "E2E8F0"},
    {"warm", "5B3A29", "C8963E", "2D2A26", "78716C", "F7F3EE", "7A5340", "E7E0D8"},
}};

// Every look puts the short accent bar at (838200, 3800000) on the cover and the short accent
// rule and the hairline border rule on each content slide.
constexpr std::array<DecorShape, 3> kClassicCover = {{
    {"ellipse", "accent3", 8000000, 2800000, 5000000, 5000000},
    {"ellipse", "accent2", 10400000, 700000, 1000000, 1000000},
    {"rect", "accent2", 838200, 3800000, 1280160, 73152},
}};
// The hairline starts at 838200 and is 10515600 wide, ending at 11353800, so it leaves the same
// 838200 free on the right of the 12192000 width.
constexpr std::array<DecorShape, 3> kClassicPage = {{
    {"rect", "accent1", 0, 0, 12192000, 91440},
    {"rect", "accent2", 838200, 1260000, 822960, 54864},
    {"rect", "accent5", 838200, 6330000, 10515600, 9525},
}};
constexpr std::array<DecorShape, 4> kFreshCover = {{
    {"ellipse", "accent5", 8000000, 2800000, 5000000, 5000000},
    {"ellipse", "accent2", 10400000, 700000, 1000000, 1000000},
    {"rect", "accent1", 0, 0, 240000, 6858000},
    {"rect", "accent2", 838200, 3800000, 1280160, 73152},
}};
constexpr std::array<DecorShape, 3> kFreshPage = {{
    {"rect", "accent1", 0, 0, 260000, 6858000},
    {"rect", "accent2", 838200, 1260000, 822960, 54864},
    {"rect", "accent5", 838200, 6330000, 10515600, 9525},
}};
// The thin strip starts at 1800000, exactly where the band above it ends, so the two numbers must
// change together.
constexpr std::array<DecorShape, 3> kBannerCover = {{
    {"rect", "accent1", 0, 0, 12192000, 1800000},
    {"rect", "accent2", 0, 1800000, 12192000, 73152},
    {"rect", "accent2", 838200, 3800000, 1280160, 73152},
}};
constexpr std::array<DecorShape, 3> kBannerPage = {{
    {"rect", "accent5", 838200, 1260000, 10515600, 18288},
    {"rect", "accent2", 838200, 1260000, 822960, 54864},
    {"rect", "accent5", 838200, 6330000, 10515600, 9525},
}};
// The lower strip starts at 6538000 and is 320000 high, so it ends at 6858000, the height of the
// side bars in other looks.
constexpr std::array<DecorShape, 3> kBoldCover = {{
    {"rect", "accent3", 0, 0, 12192000, 160000},
    {"rect", "accent2", 0, 6538000, 12192000, 320000},
    {"rect", "accent2", 838200, 3800000, 1280160, 73152},
}};
constexpr std::array<DecorShape, 3> kBoldPage = {{
    {"rect", "accent1", 0, 0, 260000, 6858000},
    {"rect", "accent2", 838200, 1260000, 822960, 54864},
    {"rect", "accent5", 838200, 6330000, 10515600, 9525},
}};

// classic_look() returns row 0. cinema borrows kClassicCover and kFreshPage, so an edit to either
// changes two looks, whereas kBoldPage repeats the shapes of kFreshPage in a table of its own.
const std::array<DeckLook, 5> kLooks = {{
    {"classic", "accent1", "bg1", "bg2", kClassicCover, kClassicPage, false},
    {"fresh", "bg2", "accent1", "tx1", kFreshCover, kFreshPage, false},
    {"banner", "bg1", "accent1", "tx1", kBannerCover, kBannerPage, false},
    {"bold", "accent1", "bg1", "bg2", kBoldCover, kBoldPage, false},
    {"cinema", "accent1", "bg1", "bg2", kClassicCover, kFreshPage, true},
}};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The three channels 0..255; black when the text is not six hex digits.
std::array<double, 3> channels(std::string_view colour) {
  std::array<double, 3> out{0, 0, 0};
  if (colour.size() != 6) return out;
  for (std::size_t i = 0; i < 3; ++i) {
    const int hi = hex_digit(colour[2 * i]);
    const int lo = hex_digit(colour[2 * i + 1]);
    // One bad digit gives up the channels already read, so a malformed colour counts as black and
    // not as a mixture.
    if (hi < 0 || lo < 0) return {0, 0, 0};
    out[i] = hi * 16 + lo;
  }
  return out;
}

// Undoes the sRGB curve per channel and weighs the results; the weights add up to 1, so the value
// runs from 0 for black to 1 for white.
double relative_luminance(std::string_view colour) {
  const std::array<double, 3> c = channels(colour);
  std::array<double, 3> lin{};
  for (std::size_t i = 0; i < 3; ++i) {
    const double v = c[i] / 255.0;
    // The curve is linear near black: channel 10 gives 0.0392 and is divided, channel 11 gives
    // 0.0431 and takes the power.
    lin[i] = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  }
  return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
}

}  // namespace

std::span<const BuiltinPalette> builtin_palettes() { return kPalettes; }
const BuiltinPalette& default_palette() { return kPalettes[0]; }

// Names match exactly, case included. The result points into the static table, or is null for an
// unknown name.
const BuiltinPalette* palette_by_name(std::string_view name) {
  for (const BuiltinPalette& p : kPalettes) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::span<const DeckLook> deck_looks() { return kLooks; }
const DeckLook& classic_look() { return kLooks[0]; }

const DeckLook* look_by_name(std::string_view name) {
  for (const DeckLook& l : kLooks) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

std::optional<std::string> normalize_hex_color(std::string_view text) {
  const std::string_view t = helpers::trim_white_space(text);
  // A leading "#" makes seven characters and is refused, as is a three-digit short form.
  if (t.size() != 6) return std::nullopt;
  std::string out(t);
  for (char& c : out) {
    if (hex_digit(c) < 0) return std::nullopt;
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Putting the larger luminance on top makes the argument order irrelevant and the ratio at least
// 1; black against white gives 1.05 / 0.05 = 21.
double contrast_ratio(std::string_view a, std::string_view b) {
  const double la = relative_luminance(a);
  const double lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Moves each channel from a towards b by the share t. Black and white at 0.5 give 127.5, rounded
// to 128, hence "808080".
std::string mix_colors(std::string_view a, std::string_view b, double t) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::array<double, 3> ca = channels(a);
  const std::array<double, 3> cb = channels(b);
  std::string out;
  for (std::size_t i = 0; i < 3; ++i) {
    const double v = std::round(ca[i] + (cb[i] - ca[i]) * t);  // halves away from zero
    // Clamped before the cast, because converting a double outside the range of uint32_t is
    // undefined.
    const auto n = static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
    if (n > 255) {
      // Cannot arise for 0 <= t <= 1; written in full rather than cut.
      std::string wide;
      for (std::uint32_t x = n; x > 0; x /= 16) wide.insert(wide.begin(), kHex[x % 16]);
      out += wide;
      continue;
    }
    out += kHex[n / 16];
    out += kHex[n % 16];
  }
  return out;
}

}  // namespace lorvex::deck
