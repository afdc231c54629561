// Image decoding: each format to the same pixels, the limits checked before decoding, and the
// luma of transparent pixels taken over white.
#include "infra/image_decode/image_decode.h"

#include <gtest/gtest.h>
#include <png.h>

#include "infra/testing/qr_picture_fixture.h"

namespace lorvex::image_decode {
namespace {

constexpr DecodeLimits kRoomy{.max_side = 4096, .max_bytes = 64ULL << 20};

testing::GreyPicture stripes() {
  testing::GreyPicture pic{40, 20, std::vector<std::uint8_t>(40 * 20, 255)};
  for (std::uint32_t y = 0; y < 20; ++y) {
    for (std::uint32_t x = 0; x < 20; ++x) pic.luma[y * 40 + x] = 0;
  }
  return pic;
}

TEST(ImageDecode, FormatsDecodeToTheSamePicture) {
  const auto pic = stripes();
  for (const auto& bytes : {testing::encode_grey_png(pic), testing::encode_grey_webp(pic),
                            testing::encode_grey_jpeg(pic, 100)}) {
    auto px = decode_pixels(bytes, kRoomy);
    ASSERT_TRUE(px);
    EXPECT_EQ(px->width, 40U);
    EXPECT_EQ(px->height, 20U);
    const auto luma = to_luma(*px);
    EXPECT_LT(luma[5 * 40 + 5], 16);    // the dark half
    EXPECT_GT(luma[5 * 40 + 35], 239);  // the light half
  }
}

TEST(ImageDecode, LimitsAreCheckedFromTheHeader) {
  const auto png = testing::encode_grey_png(stripes());
  EXPECT_FALSE(decode_pixels(png, {.max_side = 39, .max_bytes = 64ULL << 20}));
  EXPECT_FALSE(decode_pixels(png, {.max_side = 4096, .max_bytes = 40 * 20 * 4 - 1}));
  EXPECT_TRUE(decode_pixels(png, {.max_side = 40, .max_bytes = 40 * 20 * 4}));
  // A signature alone, text, and a BMP (not decoded here) are refused.
  EXPECT_FALSE(decode_pixels(std::vector<std::uint8_t>(png.begin(), png.begin() + 8), kRoomy));
  const std::string text = "not a picture";
  EXPECT_FALSE(decode_pixels(std::vector<std::uint8_t>(text.begin(), text.end()), kRoomy));
  const std::vector<std::uint8_t> bmp{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(decode_pixels(bmp, kRoomy));
}

TEST(ImageDecode, TransparentPixelsReadAsWhiteLuma) {
  // Two pixels: opaque black, and transparent black.
  const std::uint8_t rgba[] = {0, 0, 0, 255, 0, 0, 0, 0};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 1;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba, 0, nullptr));
  std::vector<std::uint8_t> bytes(size);
  ASSERT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba, 0, nullptr));
  auto px = decode_pixels(bytes, kRoomy);
  ASSERT_TRUE(px);
  EXPECT_EQ(px->channels, 4);
  EXPECT_EQ(to_luma(*px), (std::vector<std::uint8_t>{0, 255}));
}

}  // namespace
}  // namespace lorvex::image_decode
