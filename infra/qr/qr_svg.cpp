/*
 * Encodes the text with ZXing into a square matrix of one cell per module, then walks it row by
 * row and adds one closed square to a single SVG path for each dark cell. The matrix carries no
 * margin; the quiet zone is an offset added while drawing.
 */
#include "infra/qr/qr_svg.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <exception>

namespace lorvex::qr {

std::optional<std::string> render_qr_svg(std::string_view text, bool quiet_zone) {
  ZXing::BitMatrix matrix;
  try {
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
    writer.setMargin(0);
    writer.setEccLevel(3);  // level M
    matrix = writer.encode(std::string(text), 0, 0);
  } catch (const std::exception&) {
    return std::nullopt;  // longer than a version-40 code holds
  }
  const int n = matrix.width();
  if (n < 21 || matrix.height() != n) return std::nullopt;
  // Rounds up, and counts the quiet zone even when it is not drawn, so both forms share one module
  // size: n = 21 gives 248 / 29 = 8, a side of 168 or 232.
  const int u = (220 + (n + 8) - 1) / (n + 8);
  const int q = quiet_zone ? 4 : 0;
  const std::string side = std::to_string(u * (n + 2 * q));
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + side +
                    "\" height=\"" + side + "\" viewBox=\"0 0 " + side + " " + side +
                    "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + side +
                    "\" height=\"" + side + "\" fill=\"none\"/><path fill=\"currentColor\" d=\"";
  const std::string us = std::to_string(u);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      if (!matrix.get(c, r)) continue;
      const std::string x = std::to_string((c + q) * u);
      const std::string y = std::to_string((r + q) * u);
      svg += "M" + x + " " + y + "h" + us + "v" + us + "H" + x + "V" + y;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace lorvex::qr
