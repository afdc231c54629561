// QR reading against codes the test draws: reading order, the eight-code limit, codes that are
// found but not read, the two passes over large pictures, and pictures that are no pictures.
#include "infra/qr/qr_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/testing/qr_picture_fixture.h"

namespace lorvex::qr {
namespace {

using testing::GreyPicture;
using testing::QrPlacement;

std::vector<std::optional<std::string>> texts_of(const std::vector<QrCodeHit>& hits) {
  std::vector<std::optional<std::string>> out;
  for (const auto& h : hits) out.push_back(h.text);
  return out;
}

QrCodeHit box(float left, float top, float right, float bottom, std::string text) {
  return QrCodeHit{std::move(text), {{{left, top}, {right, top}, {right, bottom}, {left, bottom}}}};
}

TEST(QrScanSize, LongSideIsBoundedWithHalvesRoundedAway) {
  struct Case {
    std::uint32_t w, h, sw, sh;
  };
  for (const Case& c : std::vector<Case>{{2048, 1536, 2048, 1536},
                                         {1536, 2048, 1536, 2048},
                                         {2049, 10, 2048, 10},
                                         {3000, 2000, 2048, 1365},
                                         {4096, 3, 2048, 2},
                                         {10000, 1, 2048, 1},
                                         {1, 10000, 1, 2048}}) {
    EXPECT_EQ(qr_scan_size(c.w, c.h), std::pair(c.sw, c.sh)) << c.w << "x" << c.h;
  }
}

TEST(QrResize, TriangleFilterWidensWithTheReduction) {
  // Four samples halved: each output weighs three inputs (0.75, 0.75, 0.25 before normalising).
  const std::vector<std::uint8_t> row{0, 0, 255, 255};
  EXPECT_EQ(resize_luma_triangle(row, 4, 1, 2, 1), (std::vector<std::uint8_t>{36, 219}));
  // A flat picture stays flat in both directions; the same size is a copy.
  const std::vector<std::uint8_t> flat(40 * 30, 77);
  EXPECT_EQ(resize_luma_triangle(flat, 40, 30, 13, 7), std::vector<std::uint8_t>(13 * 7, 77));
  const std::vector<std::uint8_t> ramp{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(resize_luma_triangle(ramp, 3, 2, 2, 3), ramp);
}

TEST(QrOrder, RowsByTopThenLeftToRightByCentre) {
  // Detector order: right code first; both tops near 0.1 with overlapping spans: one row.
  auto side_by_side = order_qr_hits(
      {box(0.6F, 0.12F, 0.8F, 0.32F, "right"), box(0.1F, 0.10F, 0.3F, 0.30F, "left")});
  EXPECT_EQ(texts_of(side_by_side), (std::vector<std::optional<std::string>>{"left", "right"}));

  // A lower code whose centre lies inside the first row joins it and is placed by x; a code
  // below every row starts a new one and comes last, although it lies furthest left.
  auto rows = order_qr_hits({box(0.5F, 0.10F, 0.7F, 0.30F, "first"),
                             box(0.01F, 0.60F, 0.1F, 0.70F, "low-left"),
                             box(0.2F, 0.18F, 0.4F, 0.38F, "joins")});
  EXPECT_EQ(texts_of(rows),
            (std::vector<std::optional<std::string>>{"joins", "first", "low-left"}));

  // Ten codes: the first eight in reading order.
  std::vector<QrCodeHit> ten;
  for (int i = 9; i >= 0; --i) {
    const float top = 0.05F + 0.09F * static_cast<float>(i);
    ten.push_back(box(0.1F, top, 0.2F, top + 0.05F, std::to_string(i)));
  }
  auto eight = order_qr_hits(ten);
  ASSERT_EQ(eight.size(), 8U);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(eight[i].text, std::to_string(i));
}

struct Encoding {
  const char* name;
  std::vector<std::uint8_t> (*encode)(const GreyPicture&);
};

std::vector<std::uint8_t> png_of(const GreyPicture& p) { return testing::encode_grey_png(p); }
std::vector<std::uint8_t> jpeg_of(const GreyPicture& p) { return testing::encode_grey_jpeg(p); }
std::vector<std::uint8_t> webp_of(const GreyPicture& p) { return testing::encode_grey_webp(p); }

TEST(QrDecode, ReadsCodesInReadingOrderFromEachFormat) {
  // Two codes on a line (the right one a little higher) and one below at the far left.
  const std::vector<QrPlacement> codes{{"https://example.org/a", 380, 40, 5},
                                       {"second code", 40, 60, 5},
                                       {"WIFI:S:Home;T:WPA;P:secret;;", 20, 330, 5}};
  const GreyPicture pic = testing::qr_picture(640, 560, codes);
  for (const Encoding& e :
       {Encoding{"png", png_of}, Encoding{"jpeg", jpeg_of}, Encoding{"webp", webp_of}}) {
    SCOPED_TRACE(e.name);
    const auto bytes = e.encode(pic);
    auto hits = decode_qr_codes(bytes);
    ASSERT_TRUE(hits);
    EXPECT_EQ(texts_of(*hits),
              (std::vector<std::optional<std::string>>{"second code", "https://example.org/a",
                                                       "WIFI:S:Home;T:WPA;P:secret;;"}));
    // Corners clockwise from the top-left, as fractions of the picture, near where it was drawn.
    const auto& c = (*hits)[0].corners;
    EXPECT_NEAR(c[0].x, 40.0 / 640, 0.02);
    EXPECT_NEAR(c[0].y, 60.0 / 560, 0.02);
    EXPECT_GT(c[1].x, c[0].x);
    EXPECT_GT(c[2].y, c[1].y);
    EXPECT_LT(c[3].x, c[2].x);
    // The numbering the commands rely on: the same bytes, the same list.
    EXPECT_EQ(*decode_qr_codes(bytes), *hits);
  }
}

TEST(QrDecode, CodesWhoseBytesAreNoTextStayInTheListWithoutText) {
  const GreyPicture pic = testing::qr_picture(
      700, 260,
      {{"plain", 30, 40, 6}, {"caf\xE9", 260, 40, 6, true}, {"na\xEFve", 480, 40, 6, true}});
  auto hits = decode_qr_codes(testing::encode_grey_png(pic));
  ASSERT_TRUE(hits);
  EXPECT_EQ(texts_of(*hits),
            (std::vector<std::optional<std::string>>{"plain", std::nullopt, std::nullopt}));
}

TEST(QrDecode, KeepsTheFirstEightOfTenCodes) {
  std::vector<QrPlacement> codes;
  for (int i = 0; i < 10; ++i) {
    codes.push_back({"code " + std::to_string(i), 20 + 170U * (i % 5), 20 + 190U * (i / 5), 5});
  }
  auto hits = decode_qr_codes(testing::encode_grey_png(testing::qr_picture(880, 420, codes)));
  ASSERT_TRUE(hits);
  std::vector<std::optional<std::string>> want;
  for (int i = 0; i < 8; ++i) want.push_back("code " + std::to_string(i));
  EXPECT_EQ(texts_of(*hits), want);
}

TEST(QrDecode, LargePictureFallsBackToFullResolution) {
  // Modules of 2 pixels in a picture 6000 wide: the 2048-wide pass cannot resolve them.
  const GreyPicture pic = testing::qr_picture(6000, 240, {{"tiny", 5000, 80, 2}});
  auto hits = decode_qr_codes(testing::encode_grey_png(pic));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1U);
  EXPECT_EQ((*hits)[0].text, "tiny");
  for (const auto& p : (*hits)[0].corners) {
    EXPECT_GE(p.x, 0.8F);
    EXPECT_LE(p.x, 1.0F);
    EXPECT_GE(p.y, 0.0F);
    EXPECT_LE(p.y, 1.0F);
  }
  // The same code large enough for the first pass is found there, on the same scale.
  const GreyPicture big = testing::qr_picture(4000, 1000, {{"big", 3000, 300, 12}});
  auto found = decode_qr_codes(testing::encode_grey_png(big));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1U);
  EXPECT_NEAR((*found)[0].corners[0].x, 0.75, 0.01);
  EXPECT_NEAR((*found)[0].corners[0].y, 0.3, 0.01);
}

TEST(QrDecode, PicturesWithoutCodesAndBytesThatAreNoPicture) {
  auto blank = decode_qr_codes(testing::encode_grey_png(testing::qr_picture(64, 64, {})));
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  const std::string text = "just some text, not a picture";
  const std::vector<std::uint8_t> text_bytes(text.begin(), text.end());
  EXPECT_FALSE(decode_qr_codes(text_bytes));
  EXPECT_FALSE(decode_qr_codes({}));
  auto png = testing::encode_grey_png(testing::qr_picture(64, 64, {{"x", 4, 4, 2}}));
  png.resize(png.size() / 2);  // a signature, then corrupt data
  EXPECT_FALSE(decode_qr_codes(png));
}

// Codes drawn by libqrencode's program, not by the library the reader uses: none, one and three
// in a picture, each format, found with their texts in reading order.
TEST(QrDecode, ReadsCodesOfAnIndependentEncoder) {
  if (!testing::qrencode_available()) GTEST_SKIP() << "qrencode (Debian package) is required";
  struct Case {
    std::vector<QrPlacement> codes;
    std::vector<std::optional<std::string>> texts;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"https://example.com/q?id=42&lang=zh", 60, 50, 5, false, true}},
       {"https://example.com/q?id=42&lang=zh"}},
      {{{"第三个：右下", 330, 300, 4, false, true},
        {"first, top left", 30, 30, 4, false, true},
        {"second, top right", 330, 40, 4, false, true}},
       {"first, top left", "second, top right", "第三个：右下"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codes.size());
    const GreyPicture pic = testing::qr_picture(560, 480, c.codes);
    for (const Encoding& e :
         {Encoding{"png", png_of}, Encoding{"jpeg", jpeg_of}, Encoding{"webp", webp_of}}) {
      SCOPED_TRACE(e.name);
      auto hits = decode_qr_codes(e.encode(pic));
      ASSERT_TRUE(hits);
      EXPECT_EQ(texts_of(*hits), c.texts);
    }
  }
}

}  // namespace
}  // namespace lorvex::qr
