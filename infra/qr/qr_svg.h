// A QR code as the text of an SVG image: level M, the smallest version that holds the text,
// the standard mask; dark modules painted in currentColor on a transparent background, one
// square per module, so the page can place it inline in any theme. Sizes: module u =
// ceil(220 / (n + 8)) for an n x n code, a four-module quiet zone when asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvex::qr {

// Nothing when the text does not fit a version-40 code at level M.
std::optional<std::string> render_qr_svg(std::string_view text, bool quiet_zone);

}  // namespace lorvex::qr
