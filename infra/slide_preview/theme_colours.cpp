// Theme colour resolution; see theme_colours.h.
#include "infra/slide_preview/theme_colours.h"

#include <algorithm>
#include <cmath>

namespace lorvex::slide_preview {
namespace {

// Resolves a colour element to hex text in stages: resolve_colour picks the element, finds its
// colour text directly or through the context's two maps, parses that into a 24-bit number,
// applies the luminance and alpha modifiers and formats the result. theme_colour_entries produces
// slot and text pairs of the kind the theme map holds. That text is not validated when collected;
// a bad value only shows up as an unresolved colour when it is parsed here.
std::optional<std::uint32_t> parse_hex_colour(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    // The limit is tested after each digit, so the value stays below 2^28 and long input cannot
    // wrap around.
    value = value * 16 + static_cast<std::uint64_t>(d);
    if (value >= 0x1000000) return std::nullopt;  // leading zeros may make more than six digits
  }
  return static_cast<std::uint32_t>(value);
}

// Names match exactly, case included; any name outside this table leaves the colour unresolved.
std::optional<std::string> preset_colour(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kPresets[] = {
      {"black", "000000"}, {"white", "FFFFFF"},  {"red", "FF0000"},  {"green", "008000"},
      {"blue", "0000FF"},  {"yellow", "FFFF00"}, {"gray", "808080"}, {"grey", "808080"},
  };
  for (const auto& [n, v] : kPresets) {
    if (n == name) return std::string(v);
  }
  return std::nullopt;
}

// Halves round away from zero, so 127.5 becomes 128.
std::int64_t round_half(double v) { return static_cast<std::int64_t>(std::round(v)); }

// The luminance adjustment in HSL space.
std::uint32_t adjust_luminance(std::uint32_t rgb, double factor, double offset) {
  const double r = ((rgb >> 16) & 0xFF) / 255.0;
  const double g = ((rgb >> 8) & 0xFF) / 255.0;
  const double b = (rgb & 0xFF) / 255.0;
  const double max = std::max({r, g, b});
  const double min = std::min({r, g, b});
  const double l = (max + min) / 2;
  const double d = max - min;
  double h = 0;
  double s = 0;
  // Greys keep hue and saturation at 0. The test also guards the division below, whose divisor is
  // zero only for black and white, where d is 0 too.
  if (d != 0) {
    s = d / (1 - std::fabs(2 * l - 1));
    if (max == r) {
      h = std::fmod((g - b) / d, 6.0);
      // Hue is measured in sextants from 0 up to 6; reds leaning towards blue come out negative
      // and are wrapped round.
      if (h < 0) h += 6;
    } else if (max == g) {
      h = (b - r) / d + 2;
    } else {
      h = (r - g) / d + 4;
    }
  }
  // Black with factor 0.5 and offset 0.5 gets lightness 0.5 here and ends as 808080.
  const double l2 = std::clamp(l * factor + offset, 0.0, 1.0);
  const double c = (1 - std::fabs(2 * l2 - 1)) * s;
  const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  const double m = l2 - c / 2;
  double r2 = 0, g2 = 0, b2 = 0;
  const int sextant = h < 0 ? 0 : static_cast<int>(h);
  switch (sextant) {
    case 0:
      r2 = c, g2 = x;
      break;
    case 1:
      r2 = x, g2 = c;
      break;
    case 2:
      g2 = c, b2 = x;
      break;
    case 3:
      g2 = x, b2 = c;
      break;
    case 4:
      r2 = x, b2 = c;
      break;
    default:
      r2 = c, b2 = x;
  }
  auto channel = [m](double v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(round_half((v + m) * 255), 0, 255));
  };
  return (channel(r2) << 16) | (channel(g2) << 8) | channel(b2);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> theme_colour_entries(const XmlNode& scheme) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const XmlNode& slot : scheme.children) {
    if (slot.children.empty()) continue;
    // Only a slot's first child counts. A system colour contributes its lastClr, and a slot with
    // neither value is left out.
    const XmlNode& first = slot.children.front();
    if (first.name == "srgbClr") {
      if (const std::string* v = first.attribute("val")) {
        out.emplace_back(slot.name, *v);
        continue;
      }
    }
    if (const std::string* last = first.attribute("lastClr")) out.emplace_back(slot.name, *last);
  }
  return out;
}

std::optional<std::string> resolve_colour(const ColourContext& colours,
                                          const std::vector<XmlNode>& children) {
  const XmlNode* chosen = nullptr;
  for (const XmlNode& c : children) {
    if (c.name == "srgbClr" || c.name == "schemeClr" || c.name == "sysClr" || c.name == "prstClr") {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  std::optional<std::string> text;
  if (chosen->name == "srgbClr") {
    if (const std::string* v = chosen->attribute("val")) text = *v;
  } else if (chosen->name == "schemeClr") {
    const std::string* v = chosen->attribute("val");
    if (v == nullptr) return std::nullopt;
    std::string_view slot = *v;
    // Aliases are followed one step, for example "bg1" to "lt1"; a name absent from the map is
    // used as the slot itself.
    if (auto it = colours.colour_map.find(slot); it != colours.colour_map.end()) slot = it->second;
    if (auto it = colours.theme_colours.find(slot); it != colours.theme_colours.end()) {
      text = it->second;
    }
  } else if (chosen->name == "sysClr") {
    // lastClr is preferred because val normally holds a system colour name such as "windowText",
    // which does not parse as hex.
    if (const std::string* v = chosen->attribute("lastClr")) {
      text = *v;
    } else if (const std::string* w = chosen->attribute("val")) {
      text = *w;
    }
  } else if (const std::string* v = chosen->attribute("val")) {
    text = preset_colour(*v);
  }
  if (!text) return std::nullopt;
  std::optional<std::uint32_t> rgb = parse_hex_colour(*text);
  if (!rgb) return std::nullopt;
  double alpha = 1;
  double factor = 1;
  double offset = 0;
  for (const XmlNode& m : chosen->children) {
    // Values are in thousandths of a percent, so 75000 means 0.75. Of repeated modifiers the last
    // one counts, and lumMod and lumOff are applied together below, whatever their order.
    const double v = static_cast<double>(attr_i64(m, "val").value_or(0)) / 100000.0;
    if (m.name == "alpha") alpha = std::clamp(v, 0.0, 1.0);
    if (m.name == "lumMod") factor = v;
    if (m.name == "lumOff") offset = v;
  }
  // Skipped when neutral, so an unmodified colour keeps its exact digits.
  if (factor != 1 || offset != 0) *rgb = adjust_luminance(*rgb, factor, offset);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "#";
  for (int shift = 20; shift >= 0; shift -= 4) out += kHex[(*rgb >> shift) & 0xF];
  // Opaque colours stay at six digits; an alpha of 0.5 rounds to 128 and appends "80".
  if (alpha < 1) {
    const auto a =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(round_half(alpha * 255), 0, 255));
    out += kHex[a >> 4];
    out += kHex[a & 0xF];
  }
  return out;
}

}  // namespace lorvex::slide_preview
