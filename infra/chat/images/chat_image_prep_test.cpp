// Chat image preparation on images encoded here with the real codecs (libpng, libjpeg, libwebp,
// giflib): kind and extension checks, the size and decoding limits, the 2048 bound, the
// thumbnail, PNG for alpha and JPEG otherwise, ids and hashes.
#include "infra/chat/images/chat_image_prep.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdlib>

#include "infra/chat/images/generated_image_prep.h"

namespace lorvex::chat_images {
namespace {

// Encodes a fixed pattern, so equal arguments give equal bytes, which the hash comparisons rely
// on. `alpha` selects 4 channels instead of 3 and so decides whether the chat preparation writes
// PNG or JPEG.
std::vector<std::uint8_t> png_bytes(std::uint32_t w, std::uint32_t h, bool alpha) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // The cast wraps at 256: byte 36 is 252 and byte 37 is 259 - 256 = 3.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Encodes a plain grey image. It keeps libjpeg's standard error handler, so an encoding error ends
// the test process instead of returning.
std::vector<std::uint8_t> jpeg_bytes(std::uint32_t w, std::uint32_t h) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 3, 128);
  // The same row buffer is written for each line; libjpeg counts the lines in `next_scanline`.
  while (info.next_scanline < h) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Encodes a single-colour lossless WebP. The stride is w * 3 because the rows have no padding, and
// the encoder allocates the output, which WebPFree releases after the copy.
std::vector<std::uint8_t> webp_bytes(int w, int h) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, 90);
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &out);
  std::vector<std::uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Collects giflib's output in memory; write_gif finds it again through `UserData`.
struct GifSink {
  std::vector<std::uint8_t> bytes;
};
// giflib compares the returned count with the number of bytes it asked to write, so returning `n`
// reports success.
int write_gif(GifFileType* gif, const GifByteType* data, int n) {
  auto* sink = static_cast<GifSink*>(gif->UserData);
  sink->bytes.insert(sink->bytes.end(), data, data + n);
  return n;
}

// Writes one frame in which each pixel has colour index 1, white.
std::vector<std::uint8_t> gif_bytes(int w, int h) {
  GifSink sink;
  int err = 0;
  GifFileType* gif = EGifOpen(&sink, write_gif, &err);
  GifColorType colours[2] = {{0, 0, 0}, {255, 255, 255}};
  // giflib needs a power of two as the number of colours. The screen descriptor takes its own copy
  // of the map, so this one is freed here.
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(gif, w, h, 1, 0, map);
  EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
  std::vector<GifPixelType> line(static_cast<std::size_t>(w), 1);
  for (int y = 0; y < h; ++y) EGifPutLine(gif, line.data(), w);
  GifFreeMapObject(map);
  // Closing writes the end of the GIF, so `sink.bytes` is complete only after this call, and
  // `sink` has to outlive it.
  EGifCloseFile(gif, &err);
  return sink.bytes;
}

struct Decoded {
  int width = 0;
  int height = 0;
};
// Reads only the header. Bytes that are not a PNG leave the size at 0, so a check on the width
// also confirms the format.
Decoded png_size(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  png_image_begin_read_from_memory(&image, bytes.data(), bytes.size());
  Decoded d{static_cast<int>(image.width), static_cast<int>(image.height)};
  png_image_free(&image);
  return d;
}
// Reads only the header, without decoding pixels. With the standard error handler, bytes that are
// not a JPEG end the test process.
Decoded jpeg_size(const std::vector<std::uint8_t>& bytes) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), bytes.size());
  jpeg_read_header(&info, TRUE);
  Decoded d{static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
  jpeg_destroy_decompress(&info);
  return d;
}

TEST(ChatImagePrep, TheExtensionMustAgreeWithTheContent) {
  const auto png = png_bytes(20, 10, false);
  EXPECT_TRUE(sniff_image_type("photo.PNG", png).has_value());
  EXPECT_TRUE(sniff_image_type("a.b.c.png", png).has_value());
  // Valid content does not help when the name disagrees: the signature says PNG, and "jpg" is
  // accepted only for JPEG.
  EXPECT_EQ(sniff_image_type("photo.jpg", png).error(), ChatImageErrorKind::unsupported);
  EXPECT_EQ(sniff_image_type("photo", png).error(), ChatImageErrorKind::unsupported);
  EXPECT_EQ(sniff_image_type("photo.", png).error(), ChatImageErrorKind::unsupported);
  const auto jpeg = jpeg_bytes(20, 10);
  EXPECT_TRUE(sniff_image_type("x.jpeg", jpeg).has_value());
  EXPECT_TRUE(sniff_image_type("x.JPG", jpeg).has_value());
  EXPECT_TRUE(sniff_image_type("x.webp", webp_bytes(20, 10)).has_value());
  EXPECT_EQ(sniff_image_type("x.png", webp_bytes(20, 10)).error(), ChatImageErrorKind::unsupported);
  // GIF is accepted as input but never kept: this one decodes without alpha, so it comes out as
  // JPEG.
  const auto gif = sniff_image_type("x.gif", gif_bytes(20, 10));
  ASSERT_TRUE(gif.has_value());
  EXPECT_EQ(gif->mime, "image/jpeg");
  EXPECT_EQ(gif->width, 20u);
  // No signature matches, so this is refused before the extension is looked at.
  const std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(sniff_image_type("x.png", text).error(), ChatImageErrorKind::unsupported);
}

TEST(ChatImagePrep, SizeAndDecodingLimits) {
  std::vector<std::uint8_t> big = png_bytes(20, 10, false);
  // Zeros after the image leave the PNG signature intact, so only the byte count can cause the
  // refusal.
  big.resize(MAX_CHAT_IMAGE_BYTES + 1, 0);
  EXPECT_EQ(sniff_image_type("x.png", big).error(), ChatImageErrorKind::too_large);
  big.resize(MAX_CHAT_IMAGE_BYTES);  // exactly the limit passes the size check (trailing bytes)
  const auto at_limit = sniff_image_type("x.png", big);
  // Allows success or any other error, so the test does not depend on how the decoder treats
  // trailing bytes.
  EXPECT_TRUE(at_limit.has_value() || at_limit.error() != ChatImageErrorKind::too_large);
  // A width of 9000 is over the 8192 decoding limit. Type and extension are fine, so the error is
  // `invalid`, not `unsupported`.
  EXPECT_EQ(sniff_image_type("x.png", png_bytes(9000, 10, false)).error(),
            ChatImageErrorKind::invalid);
  // Half the file still has its signature and passes the type check; the failure comes from
  // decoding.
  auto truncated = png_bytes(64, 64, false);
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(sniff_image_type("x.png", truncated).error(), ChatImageErrorKind::invalid);
}

TEST(ChatImagePrep, BoundsThumbnailsAndEncodings) {
  // The factor is 2048 / 4000 = 0.512, and 3000 * 0.512 = 1536.
  const auto large = sniff_image_type("big.jpg", jpeg_bytes(4000, 3000));
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->width, 2048u);
  EXPECT_EQ(large->height, 1536u);
  EXPECT_EQ(jpeg_size(large->data).width, 2048);
  EXPECT_EQ(large->size, large->data.size());

  // A long side equal to the bound is not scaled.
  const auto exact = sniff_image_type("wide.png", png_bytes(2048, 100, false));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->width, 2048u);
  EXPECT_EQ(exact->height, 100u);

  const auto small = sniff_image_type("small.png", png_bytes(100, 50, true));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->mime, "image/png");  // alpha kept
  EXPECT_EQ(small->width, 100u);
  // The thumbnail is enlarged by 256 / 100 = 2.56, so 50 becomes 128. It is read as PNG because
  // the source has alpha.
  const Decoded thumb = png_size(small->thumbnail);
  EXPECT_EQ(thumb.width, 256);
  EXPECT_EQ(thumb.height, 128);

  const auto opaque = sniff_image_type("opaque.png", png_bytes(100, 50, false));
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->mime, "image/jpeg");
  EXPECT_EQ(jpeg_size(opaque->thumbnail).width, 256);

  // The same input gives a new id but the same hash, since the hash covers only the encoded bytes.
  // A 32-byte BLAKE3 digest is 64 hex digits.
  const auto again = sniff_image_type("opaque.png", png_bytes(100, 50, false));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->id, opaque->id);
  EXPECT_EQ(again->content_hash, opaque->content_hash);
  EXPECT_EQ(again->content_hash.size(), 64u);
}

TEST(ChatImagePrep, FitWithinRoundsHalvesAwayFromZero) {
  EXPECT_EQ(fit_within(4000, 3000, 2048, false),
            (std::pair<std::uint32_t, std::uint32_t>{2048, 1536}));
  EXPECT_EQ(fit_within(2048, 100, 2048, false),
            (std::pair<std::uint32_t, std::uint32_t>{2048, 100}));
  EXPECT_EQ(fit_within(100, 50, 256, true), (std::pair<std::uint32_t, std::uint32_t>{256, 128}));
  // The short side would round to 0 and is held at 1.
  EXPECT_EQ(fit_within(9000, 1, 2048, false), (std::pair<std::uint32_t, std::uint32_t>{2048, 1}));
}

TEST(GeneratedImagePrep, KeepsPngAndJpegAndConvertsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* mime;
    std::uint32_t width, height;
    bool kept;  // the input bytes themselves
    int thumb_w, thumb_h;
  };
  // Thumbnail heights come from the stored size: 10 * 0.256 = 2.56 gives 3; 3000 * 0.0625 = 187.5
  // rounds up to 188; 4097 x 100 is first reduced to 4096 x 100, then 6.25 gives 6. One pixel past
  // the bound is enough to turn a JPEG into a PNG.
  const std::vector<Case> cases = {
      {"small PNG", png_bytes(100, 50, false), "image/png", 100, 50, true, 256, 128},
      {"thin PNG", png_bytes(1000, 10, true), "image/png", 1000, 10, true, 256, 3},
      {"JPEG at the bound", jpeg_bytes(4096, 3000), "image/jpeg", 4096, 3000, true, 256, 188},
      {"JPEG past the bound", jpeg_bytes(4097, 100), "image/png", 4096, 100, false, 256, 6},
      {"WebP", webp_bytes(1024, 1024), "image/png", 1024, 1024, false, 256, 256},
      {"GIF", gif_bytes(20, 10), "image/png", 20, 10, false, 256, 128},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_generated_image(c.bytes);
    ASSERT_TRUE(prepared.has_value()) << c.name;
    EXPECT_EQ(prepared->mime, c.mime) << c.name;
    EXPECT_EQ(prepared->width, c.width) << c.name;
    EXPECT_EQ(prepared->height, c.height) << c.name;
    // Compares two booleans, so it also fails when an image that should be converted comes back
    // with its input bytes.
    EXPECT_EQ(prepared->data == c.bytes, c.kept) << c.name;
    EXPECT_EQ(prepared->size, prepared->data.size()) << c.name;
    if (std::string_view(c.mime) == "image/png") {
      EXPECT_EQ(png_size(prepared->data).width, static_cast<int>(c.width)) << c.name;
    }
    // Thumbnails are PNG in each case here, also for a JPEG that is kept, unlike those of the chat
    // preparation.
    const Decoded thumb = png_size(prepared->thumbnail);
    EXPECT_EQ(thumb.width, c.thumb_w) << c.name;
    EXPECT_EQ(thumb.height, c.thumb_h) << c.name;
  }
  const auto png = png_bytes(30, 30, false);
  auto a = prepare_generated_image(png);
  auto b = prepare_generated_image(png);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->content_hash, b->content_hash);
  EXPECT_NE(a->id, b->id);
}

TEST(GeneratedImagePrep, RefusesWhatIsNoUsableImage) {
  std::vector<std::uint8_t> big = png_bytes(20, 10, false);
  big.resize(kMaxGeneratedImageBytes + 1, 0);
  EXPECT_EQ(prepare_generated_image(big).error(), ChatImageErrorKind::too_large);
  big.resize(kMaxGeneratedImageBytes);  // exactly the limit: decoded, trailing bytes ignored
  EXPECT_TRUE(prepare_generated_image(big).has_value());
  // Enough bytes for the JPEG signature but not for an image, so the type check passes and
  // decoding fails.
  const std::vector<std::uint8_t> jpeg_start{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J'};
  EXPECT_EQ(prepare_generated_image(jpeg_start).error(), ChatImageErrorKind::invalid);
  // Too short for a full PNG signature, so no type is found and the decoder is not reached.
  const std::vector<std::uint8_t> two{0x89, 'P'};
  EXPECT_EQ(prepare_generated_image(two).error(), ChatImageErrorKind::unsupported);
  // detect_image_kind returns none for BMP, so the error is `unsupported`.
  const std::vector<std::uint8_t> bmp{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(prepare_generated_image(bmp).error(), ChatImageErrorKind::unsupported);
}

}  // namespace
}  // namespace lorvex::chat_images
