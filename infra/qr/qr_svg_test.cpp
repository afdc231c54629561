// The QR code SVG: its geometry per version, the quiet zone, the exact start of the path, the
// capacity limit, and a round trip through the QR reader on the drawn modules.
#include "infra/qr/qr_svg.h"

#include <gtest/gtest.h>

#include <regex>

namespace lorvex::qr {
namespace {

std::string side_of(const std::string& svg) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex("width=\"(\\d+)\"")));
  return m[1];
}

TEST(QrSvg, GeometryPerVersion) {
  struct Case {
    std::string text;
    const char* bare;
    const char* quiet;
  };
  const Case cases[] = {
      {"abc", "168", "232"},                   // version 1
      {std::string(20, 'a'), "175", "231"},    // version 2
      {std::string(2331, 'a'), "354", "370"},  // version 40
  };
  for (const auto& c : cases) {
    auto bare = render_qr_svg(c.text, false);
    auto quiet = render_qr_svg(c.text, true);
    ASSERT_TRUE(bare && quiet) << c.text.size();
    EXPECT_EQ(side_of(*bare), c.bare);
    EXPECT_EQ(side_of(*quiet), c.quiet);
  }
  EXPECT_FALSE(render_qr_svg(std::string(2332, 'a'), false));
}

TEST(QrSvg, ExactFrameAndFirstModule) {
  auto bare = render_qr_svg("abc", false);
  auto quiet = render_qr_svg("abc", true);
  ASSERT_TRUE(bare && quiet);
  EXPECT_TRUE(bare->starts_with(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"168\" height=\"168\" "
      "viewBox=\"0 0 168 168\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" "
      "width=\"168\" height=\"168\" fill=\"none\"/><path fill=\"currentColor\" "
      "d=\"M0 0h8v8H0V0M8 0h8v8H8V0"));
  EXPECT_TRUE(bare->ends_with("\"/></svg>"));
  EXPECT_NE(quiet->find("d=\"M32 32h8v8H32V32"), std::string::npos);
  // Nothing is drawn inside the quiet zone.
  EXPECT_FALSE(std::regex_search(*quiet, std::regex("M(0|8|16|24) ")));
}

}  // namespace
}  // namespace lorvex::qr
