// Image documents: signatures, MIME types by content and by name, the PNG chunk walk and the
// pending-OCR record.
#include "infra/parser/image/image_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvex::parser::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds small image files byte by byte and checks what the parser makes of them: the signature
// answer, the MIME type, the title, the finished document or the exact refusal text. A minimal PNG
// is the base for damaged and resized variants, while JPEG, GIF and BMP headers are laid out by
// hand and their sides patched in at fixed offsets. Most tests loop over a table of cases and
// stream a label into each check, so that a failure names its case.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Appends length, type, zero-filled payload and checksum, which is 12 bytes plus the payload. The
// length goes out high byte first, so 13 becomes 00 00 00 0D.
void put_chunk(Bytes& out, std::string_view type, std::uint32_t len, std::size_t payload) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(len >> shift));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), payload, 0);
  out.insert(out.end(), 4, 0xAB);  // checksum, deliberately wrong
}

// A PNG with IHDR, the given middle chunks and an IEND of the given length.
Bytes png(std::vector<std::string_view> middle = {"IDAT"}, std::uint32_t iend_len = 0) {
  // The signature takes 8 bytes and the IHDR chunk 25, so the middle chunks start at offset 33,
  // where the parser's chunk walk begins.
  Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  put_chunk(out, "IHDR", 13, 13);
  // Width fills bytes 16 to 19 and height 20 to 23, high byte first, so these are their lowest
  // bytes.
  out[19] = 1;  // 1 x 1 pixel
  out[23] = 1;
  for (auto type : middle) put_chunk(out, type, 3, 3);
  put_chunk(out, "IEND", iend_len, iend_len);
  return out;
}

// The two answers differ on purpose: "GIF90a" is labelled image/gif by its leading bytes, yet is
// no valid signature.
TEST(ImageMagic, Signatures) {
  struct Case {
    Bytes data;
    bool magic;
    std::string_view mime;
  };
  // The TIFF strings state their length because they contain a zero byte, which would otherwise
  // end the literal.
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
    // "blob" has no extension, so the type can come only from the bytes.
    EXPECT_EQ(image_mime_type(c.data, "blob"), c.mime);
  }
}

// The question marks match no signature, which leaves the name to decide. Case is ignored, a
// leading dot starts no extension, and a dot in a folder name does not count.
TEST(ImageMime, FallsBackToTheExtension) {
  const Bytes unknown = bytes_of("????????");
  EXPECT_EQ(image_mime_type(unknown, "x.TIFF"), "image/tiff");
  EXPECT_EQ(image_mime_type(unknown, ".png"), "application/octet-stream");
  EXPECT_EQ(image_mime_type(unknown, "a.b.png"), "image/png");
  EXPECT_EQ(image_mime_type(unknown, "dir.png/file"), "application/octet-stream");
  EXPECT_EQ(image_mime_type(unknown, "c:\\scans\\page.JPEG"), "image/jpeg");
  EXPECT_EQ(image_mime_type(unknown, "x.\xff"), "application/octet-stream");
}

// Only the last dot of the last component is cut, and a name ending in a separator comes back
// whole.
TEST(ImageTitle, StemRules) {
  EXPECT_EQ(image_title("scan.v2.png"), "scan.v2");
  EXPECT_EQ(image_title(".hidden"), ".hidden");
  EXPECT_EQ(image_title("README"), "README");
  EXPECT_EQ(image_title("a/b\\photo.JPG"), "photo");
  EXPECT_EQ(image_title("folder/"), "folder/");
}

TEST(ParseImage, JpegBecomesPendingOcrDocument) {
  // The segment after the first marker claims 1 * 256 + 2 = 258 bytes, far past the end, so no
  // dimensions are found and the image is accepted without them.
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  auto doc = parse_image("photo.JPG", jpeg);
  // Stops the test on failure, because the lines below read the document.
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->title, "photo");
  EXPECT_EQ(doc->markdown, "<!-- Image document pending OCR -->\n\n![photo](photo.JPG)");
  ASSERT_EQ(doc->assets.size(), 1u);
  EXPECT_EQ(doc->assets[0].mime, "image/jpeg");
  EXPECT_EQ(doc->assets[0].bytes, jpeg);
  // Compared as text, so the order of the keys matters as well as their values.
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
  // The plain PNG is 8 + 25 + 15 + 12 = 60 bytes. With one more, IEND ends at 60 while the data
  // ends at 61.
  Bytes trailing = png();
  trailing.push_back(0);
  Bytes short_png = png();
  // One byte below the minimum of 20 that the structure check needs.
  short_png.resize(19);
  Bytes wrong_first = png();
  // Offset 12 is the first letter of the first chunk's type.
  wrong_first[12] = 'X';
  Bytes cut = png();
  // Leaves 55 bytes. IEND starts at 48 and needs 12, so the walk ends without reaching it.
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
      // A broken PNG layout and an unknown signature share one message.
      EXPECT_EQ(fmt_parse_rejection(r.error()),
                "corrupt or invalid image document: file does not match known image magic bytes "
                "or is corrupt");
    }
  }
}

// Overwrites bytes in place, high byte first, so the buffer must already reach that far: 640 in
// two bytes becomes 02 80.
void put_be(Bytes& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) {
    out[at + static_cast<std::size_t>(k)] =
        static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - k)));
  }
}
// The low byte goes first, so 640 becomes 80 02.
void put_le(Bytes& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) {
    out[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(value >> (8 * k));
  }
}

Bytes png_of(std::uint32_t width, std::uint32_t height) {
  Bytes out = png();
  put_be(out, 16, width, 4);
  put_be(out, 20, height, 4);
  return out;
}

// SOI, an APP0 segment, then a baseline frame header with the given sides.
Bytes jpeg_of(std::uint32_t width, std::uint32_t height) {
  // The APP0 segment at offset 2 has length 4, so the walk steps to 2 + 2 + 4 = 8, the frame
  // header. Its height lies 5 bytes further, at 13, and its width at 15.
  Bytes out = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J',  'F',  0xFF, 0xC0, 0x00, 0x0B,
               0x08, 0,    0,    0,    0,    0x01, 0x01, 0x11, 0x00, 0xFF, 0xDA};
  put_be(out, 13, height, 2);
  put_be(out, 15, width, 2);
  return out;
}

Bytes gif_of(std::uint32_t width, std::uint32_t height) {
  Bytes out = bytes_of("GIF89a");
  // Six signature bytes and the seven of the logical screen descriptor.
  out.resize(13, 0);
  put_le(out, 6, width, 2);
  put_le(out, 8, height, 2);
  return out;
}

// A BMP with a 40-byte info header (width and height signed) or a 12-byte core header.
Bytes bmp_of(std::int32_t width, std::int32_t height, bool core = false) {
  // The file header takes 14 bytes, followed by 12 for the core header or 40 for the info header.
  Bytes out(core ? 26 : 54, 0);
  out[0] = 'B';
  out[1] = 'M';
  put_le(out, 14, core ? 12 : 40, 4);
  if (core) {
    put_le(out, 18, static_cast<std::uint16_t>(width), 2);
    put_le(out, 20, static_cast<std::uint16_t>(height), 2);
  } else {
    // The conversion keeps the bit pattern, so -8 is stored as FFFFFFF8 and reads back as -8.
    put_le(out, 18, static_cast<std::uint32_t>(width), 4);
    put_le(out, 22, static_cast<std::uint32_t>(height), 4);
  }
  return out;
}

// Headers that declare sizes no decoder could ever produce are refused by name instead of
// waiting for OCR; a header cut before its sizes is left to the decoder, as before.
TEST(ParseImage, DeclaredDimensions) {
  struct Case {
    std::string name;
    Bytes data;
    std::string refusal;  // empty: accepted
  };
  const std::string impossible =
      "corrupt or invalid image document: image header declares "
      "impossible dimensions ";
  const std::string too_large = "resource limit exceeded for image: image of ";
  // The cases sit on the edges: 16384 x 16384 is exactly 2^28 pixels and passes, one more column
  // adds 16384 pixels and fails. The PNG width 2147483648 is one above the largest signed 32-bit
  // value.
  const std::vector<Case> cases = {
      {"p.png", png_of(1, 1), ""},
      {"p.png", png_of(16384, 16384), ""},
      {"p.png", png_of(0, 10), impossible + "0x10"},
      {"p.png", png_of(10, 0), impossible + "10x0"},
      {"p.png", png_of(0x80000000u, 1), impossible + "2147483648x1"},
      {"p.png", png_of(16385, 16384),
       too_large + "16385x16384 pixels is larger than 268435456 pixels"},
      {"p.jpg", jpeg_of(640, 480), ""},
      {"p.jpg", jpeg_of(640, 0), ""},  // the height may come later, in a DNL segment
      {"p.jpg", jpeg_of(0, 480), impossible + "0x480"},
      {"p.jpg", jpeg_of(65535, 65535),
       too_large + "65535x65535 pixels is larger than 268435456 pixels"},
      {"p.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3}, ""},  // cut before the frame header
      {"p.gif", gif_of(10, 10), ""},
      {"p.gif", gif_of(0, 10), impossible + "0x10"},
      {"p.gif", gif_of(10, 0), impossible + "10x0"},
      {"p.bmp", bmp_of(8, 8), ""},
      {"p.bmp", bmp_of(8, -8), ""},  // rows stored top-down
      {"p.bmp", bmp_of(-8, 8), impossible + "-8x8"},
      {"p.bmp", bmp_of(8, 0), impossible + "8x0"},
      {"p.bmp", bmp_of(0, 8, true), impossible + "0x8"},
      {"p.bmp", bmp_of(100000, 100000),
       too_large + "100000x100000 pixels is larger than 268435456 pixels"},
  };
  for (const auto& c : cases) {
    auto r = parse_image(c.name, c.data);
    if (c.refusal.empty()) {
      // The streamed message is evaluated only when the check fails, so the error is not read from
      // a successful result.
      EXPECT_TRUE(r.has_value()) << c.name << " " << fmt_parse_rejection(r.error());
      if (r) EXPECT_TRUE(r->pending_ocr);
    } else {
      // Has to be an assertion that stops, since the error may be read only when there is one.
      ASSERT_FALSE(r.has_value()) << c.name << " expected " << c.refusal;
      EXPECT_EQ(fmt_parse_rejection(r.error()), c.refusal);
      // The expected kind is taken from the first word of the expected text.
      EXPECT_EQ(r.error().kind, c.refusal.starts_with("corrupt")
                                    ? ParseRejectionKind::Corrupt
                                    : ParseRejectionKind::ResourceLimit);
    }
  }
}

TEST(ParseImage, RefusesUnknownSignatures) {
  EXPECT_FALSE(parse_image("scan.jp2", bytes_of("\x00\x00\x00\x0CjP  \r\n")).has_value());
  // Its leading bytes are enough for a MIME label but not for parsing.
  EXPECT_FALSE(parse_image("anim.gif", bytes_of("GIF90a......")).has_value());
  EXPECT_FALSE(parse_image("empty.png", {}).has_value());
}

}  // namespace
}  // namespace lorvex::parser::image
