// Image documents: signatures, MIME types by content and by name, the PNG chunk walk and the
// pending-OCR record.
#include "infra/parser/image/image_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvex::parser::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

void put_chunk(Bytes& out, std::string_view type, std::uint32_t len, std::size_t payload) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(len >> shift));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), payload, 0);
  out.insert(out.end(), 4, 0xAB);  // checksum, deliberately wrong
}

// A PNG with IHDR, the given middle chunks and an IEND of the given length.
Bytes png(std::vector<std::string_view> middle = {"IDAT"}, std::uint32_t iend_len = 0) {
  Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  put_chunk(out, "IHDR", 13, 13);
  for (auto type : middle) put_chunk(out, type, 3, 3);
  put_chunk(out, "IEND", iend_len, iend_len);
  return out;
}

TEST(ImageMagic, Signatures) {
  struct Case {
    Bytes data;
    bool magic;
    std::string_view mime;
  };
  const Case cases[] = {
      {png(), true, "image/png"},
      {{0xFF, 0xD8, 0xFF, 0xE0}, true, "image/jpeg"},
      {bytes_of("GIF89a.."), true, "image/gif"},
      {bytes_of("GIF87a.."), true, "image/gif"},
      {bytes_of("GIF90a.."), false, "image/gif"},
      {bytes_of("BM\x01\x02"), true, "image/bmp"},
      {bytes_of(std::string("II\x2A\x00", 4)), true, "image/tiff"},
      {bytes_of(std::string("MM\x00\x2A", 4)), true, "image/tiff"},
      {bytes_of("RIFF\x01\x02\x03\x04WEBPVP8 "), true, "image/webp"},
      {bytes_of("RIFF\x01\x02\x03\x04WAVE"), false, "application/octet-stream"},
      {bytes_of("BM"), false, "image/bmp"},
      {{0xFF, 0xD8, 0xFF}, false, "image/jpeg"},
      {bytes_of("\x00\x00\x00\x0CjP  "), false, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_image_signature(c.data), c.magic) << c.mime;
    EXPECT_EQ(image_mime_type(c.data, "blob"), c.mime);
  }
}

TEST(ImageMime, FallsBackToTheExtension) {
  const Bytes unknown = bytes_of("????????");
  EXPECT_EQ(image_mime_type(unknown, "x.TIFF"), "image/tiff");
  EXPECT_EQ(image_mime_type(unknown, ".png"), "application/octet-stream");
  EXPECT_EQ(image_mime_type(unknown, "a.b.png"), "image/png");
  EXPECT_EQ(image_mime_type(unknown, "dir.png/file"), "application/octet-stream");
  EXPECT_EQ(image_mime_type(unknown, "c:\\scans\\page.JPEG"), "image/jpeg");
  EXPECT_EQ(image_mime_type(unknown, "x.\xff"), "application/octet-stream");
}

TEST(ImageTitle, StemRules) {
  EXPECT_EQ(image_title("scan.v2.png"), "scan.v2");
  EXPECT_EQ(image_title(".hidden"), ".hidden");
  EXPECT_EQ(image_title("README"), "README");
  EXPECT_EQ(image_title("a/b\\photo.JPG"), "photo");
  EXPECT_EQ(image_title("folder/"), "folder/");
}

TEST(ParseImage, JpegBecomesPendingOcrDocument) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  auto doc = parse_image("photo.JPG", jpeg);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->title, "photo");
  EXPECT_EQ(doc->markdown, "<!-- Image document pending OCR -->\n\n![photo](photo.JPG)");
  ASSERT_EQ(doc->assets.size(), 1u);
  EXPECT_EQ(doc->assets[0].mime, "image/jpeg");
  EXPECT_EQ(doc->assets[0].bytes, jpeg);
  EXPECT_EQ(compact_json(*doc->assets[0].source_location), R"({"byte_size":7,"file":"photo.JPG"})");
  EXPECT_EQ(doc->warnings, std::vector<std::string>{"IMAGE_OCR_PENDING"});
  EXPECT_EQ(compact_json(*doc->outline), "[]");
  EXPECT_EQ(compact_json(*doc->structure),
            R"({"byte_size":7,"format":"image","mime":"image/jpeg"})");
  EXPECT_EQ(compact_json(*doc->source_location),
            R"([{"bytes":7,"file":"photo.JPG","kind":"image"}])");
  EXPECT_TRUE(doc->pending_ocr);
}

TEST(ParseImage, PngChunkWalk) {
  Bytes trailing = png();
  trailing.push_back(0);
  Bytes short_png = png();
  short_png.resize(19);
  Bytes wrong_first = png();
  wrong_first[12] = 'X';
  Bytes cut = png();
  cut.resize(cut.size() - 5);
  struct Case {
    std::string_view what;
    Bytes data;
    bool accepted;
  };
  const Case cases[] = {
      {"well formed, wrong checksums", png({"tEXt", "IDAT", "IDAT"}), true},
      {"trailing byte after IEND", trailing, false},
      {"no IDAT", png({"tEXt"}), false},
      {"IEND with a payload", png({"IDAT"}, 4), false},
      {"shorter than 20 bytes", short_png, false},
      {"first chunk not IHDR", wrong_first, false},
      {"chunk past the end", cut, false},
  };
  for (const auto& c : cases) {
    auto r = parse_image("p.png", c.data);
    EXPECT_EQ(r.has_value(), c.accepted) << c.what;
    if (!r) {
      EXPECT_EQ(fmt_parse_rejection(r.error()),
                "corrupt or invalid image document: file does not match known image magic bytes "
                "or is corrupt");
    }
  }
}

TEST(ParseImage, RefusesUnknownSignatures) {
  EXPECT_FALSE(parse_image("scan.jp2", bytes_of("\x00\x00\x00\x0CjP  \r\n")).has_value());
  EXPECT_FALSE(parse_image("anim.gif", bytes_of("GIF90a......")).has_value());
  EXPECT_FALSE(parse_image("empty.png", {}).has_value());
}

}  // namespace
}  // namespace lorvex::parser::image
