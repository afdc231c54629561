/*
 * Runs tables of byte strings and file names through the signature functions and compares the
 * answers. The first table sends each row through both overloads, text and bytes, and through both
 * match modes, so the overloads cannot drift apart unnoticed. The last table pairs a name with
 * content and expects a media type only when the two agree. Rows carry a label or file name that
 * is printed on failure, so a new case needs only a new row.
 */
#include "core/helpers/image_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvex::helpers {
namespace {

using namespace std::string_literals;

TEST(ImageSignature, FullAndLeadingSignatures) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<ImageType> type;     // with the full signature
    // Differs from type only in the four rows where a PNG or GIF is cut short or altered after its
    // leading bytes.
    std::optional<ImageType> leading;  // with the leading bytes only
  };
  // The s suffix is needed because many rows hold zero bytes; a plain C string would stop at the
  // first one, and the TIFF and WebP rows would be cut short.
  const Case cases[] = {
      {"PNG", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, ImageType::Png, ImageType::Png},
      {"PNG signature alone", "\x89PNG\r\n\x1A\n"s, ImageType::Png, ImageType::Png},
      {"PNG cut after 4 bytes", "\x89PNG"s, std::nullopt, ImageType::Png},
      {"PNG with LF turned into CR LF", "\x89PNG\r\r\n\x1A\n"s, std::nullopt, ImageType::Png},
      {"JPEG", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, ImageType::Jpeg, ImageType::Jpeg},
      {"JPEG marker alone", "\xFF\xD8\xFF"s, ImageType::Jpeg, ImageType::Jpeg},
      {"JPEG cut to 2 bytes", "\xFF\xD8"s, std::nullopt, std::nullopt},
      {"GIF87a", "GIF87a\x01\0"s, ImageType::Gif, ImageType::Gif},
      {"GIF89a", "GIF89a\x01\0"s, ImageType::Gif, ImageType::Gif},
      {"GIF of an unknown version", "GIF90a\x01\0"s, std::nullopt, ImageType::Gif},
      {"GIF cut to 3 bytes", "GIF"s, std::nullopt, ImageType::Gif},
      {"WebP", "RIFF\x24\0\0\0WEBPVP8 "s, ImageType::WebP, ImageType::WebP},
      {"WebP header of exactly 12 bytes", "RIFF\0\0\0\0WEBP"s, ImageType::WebP, ImageType::WebP},
      {"RIFF cut before WEBP ends", "RIFF\0\0\0\0WEB"s, std::nullopt, std::nullopt},
      {"RIFF of another kind", "RIFF\0\0\0\0WAVEfmt "s, std::nullopt, std::nullopt},
      {"BMP", "BM\x36\0\x0C\0"s, ImageType::Bmp, ImageType::Bmp},
      {"BMP signature alone", "BM"s, ImageType::Bmp, ImageType::Bmp},
      {"TIFF little-endian", "II\x2A\0\x08\0\0\0"s, ImageType::Tiff, ImageType::Tiff},
      {"TIFF big-endian", "MM\0\x2A\0\0\0\x08"s, ImageType::Tiff, ImageType::Tiff},
      {"TIFF cut to 3 bytes", "II\x2A"s, std::nullopt, std::nullopt},
      {"TIFF with a wrong magic number", "II\x2B\0"s, std::nullopt, std::nullopt},
      {"empty", ""s, std::nullopt, std::nullopt},
      {"text", "hello world"s, std::nullopt, std::nullopt},
      {"PDF", "%PDF-1.7\n"s, std::nullopt, std::nullopt},
      {"JPEG 2000 box", "\0\0\0\x0CjP  \r\n"s, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The mode is left out here to pin the default: it must give the same answer as Full on the
    // next line.
    EXPECT_EQ(sniff_image_type(c.bytes), c.type) << c.name;
    EXPECT_EQ(sniff_image_type(c.bytes, SignatureMatch::Full), c.type) << c.name;
    EXPECT_EQ(sniff_image_type(c.bytes, SignatureMatch::Leading), c.leading) << c.name;
    // A vector of bytes converts to a span, which selects the byte overload, while the std::string
    // above selects the text one. The "empty" row also covers a span of no bytes.
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(sniff_image_type(bytes), c.type) << c.name << " (bytes)";
    EXPECT_EQ(sniff_image_type(bytes, SignatureMatch::Leading), c.leading) << c.name << " (bytes)";
  }
}

TEST(ImageSignature, MimeTypes) {
  EXPECT_EQ(image_type_mime(ImageType::Png), "image/png");
  EXPECT_EQ(image_type_mime(ImageType::Jpeg), "image/jpeg");
  EXPECT_EQ(image_type_mime(ImageType::Gif), "image/gif");
  EXPECT_EQ(image_type_mime(ImageType::WebP), "image/webp");
  EXPECT_EQ(image_type_mime(ImageType::Bmp), "image/bmp");
  EXPECT_EQ(image_type_mime(ImageType::Tiff), "image/tiff");
}

TEST(ImageSignature, ConfirmedMediaTypesNeedNameAndContentToAgree) {
  using namespace std::literals;
  // Takes a string_view so that the zero bytes in the RIFF and TIFF rows survive the copy.
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const auto jpeg = bytes("\xFF\xD8\xFF\xE0rest"sv);
  const auto png = bytes("\x89PNG\r\n\x1A\nrest"sv);
  // Refusals cover each condition separately: content of another format (photo.png holding JPEG
  // bytes), no stem (.png), a cut signature ("GIF87"), no extension, and an extension outside the
  // accepted list (picture.tiff, though its bytes are a whole TIFF signature).
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::optional<std::string_view> type;
  } cases[] = {
      {"photo.JPG", jpeg, "image/jpeg"},
      {"photo.png", jpeg, std::nullopt},
      {".png", png, std::nullopt},
      {"dir/a.png", png, "image/png"},
      {"C:\\images\\cat.jpeg", jpeg, "image/jpeg"},
      {"anim.gif", bytes("GIF87a;"sv), "image/gif"},
      {"anim.gif", bytes("GIF87"sv), std::nullopt},
      {"x.webp", bytes("RIFF\x10\0\0\0WAVEfmt "sv), std::nullopt},
      {"x.webp", bytes("RIFF\x10\0\0\0WEBPVP8 "sv), "image/webp"},
      {"picture.bmp", bytes("BM"sv), "image/bmp"},
      {"picture.tiff", bytes("II*\0xxxx"sv), std::nullopt},
      {"noext", png, std::nullopt},
      {"a/..", png, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both sides hold string views, so the text is compared and not the pointers.
    EXPECT_EQ(confirmed_image_media_type(c.name, c.data), c.type) << c.name;
  }
}

}  // namespace
}  // namespace lorvex::helpers
