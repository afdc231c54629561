// Theme colour resolution: a DrawingML colour choice (the children of a "solidFill", a "bgRef"
// ...) turned into "#RRGGBB", or "#RRGGBBAA" when partly transparent, through the theme's colour
// scheme and the master's colour map. The forms srgbClr, schemeClr, sysClr and prstClr and the
// modifiers alpha, lumMod and lumOff are read; every other form or modifier is ignored. A colour
// that does not resolve is none, and the caller behaves as if no colour were given.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/slide_preview/package_reader.h"

namespace lorvex::slide_preview {

struct ColourContext {
  std::map<std::string, std::string, std::less<>> theme_colours;  // slot -> colour text
  std::map<std::string, std::string, std::less<>> colour_map;     // alias -> slot
};

// (slot, colour text) for each child of the theme's clrScheme that names a colour.
std::vector<std::pair<std::string, std::string>> theme_colour_entries(const XmlNode& scheme);

std::optional<std::string> resolve_colour(const ColourContext& colours,
                                          const std::vector<XmlNode>& children);

}  // namespace lorvex::slide_preview
