// Telling an image file's type from its first bytes (its signature), without decoding it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lorvex::helpers {

enum class ImageType : std::uint8_t { Png, Jpeg, Gif, WebP, Bmp, Tiff };

enum class SignatureMatch {
  // The whole signature: PNG's 8 bytes (which catch a file whose line endings were converted),
  // GIF with its version ("GIF87a" or "GIF89a").
  Full,
  // For labelling a type only: the leading bytes that name the format are enough ("\x89PNG" for
  // PNG, "GIF" for GIF); the other types are matched as in Full.
  Leading,
};

// The type whose signature starts `bytes`: PNG ("\x89PNG\r\n\x1A\n"), JPEG (FF D8 FF), GIF
// ("GIF87a" or "GIF89a"), WebP ("RIFF", a 4-byte size, "WEBP"), BMP ("BM"), TIFF ("II*\0" or
// "MM\0*"). Nothing for anything else, a truncated signature included.
std::optional<ImageType> sniff_image_type(std::span<const std::uint8_t> bytes,
                                          SignatureMatch match = SignatureMatch::Full);
std::optional<ImageType> sniff_image_type(std::string_view bytes,
                                          SignatureMatch match = SignatureMatch::Full);

// "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/tiff".
std::string_view image_type_mime(ImageType type);

// The media type of a file offered as a picture (the editor's assets and imports) when its
// name's extension (jpg, jpeg, png, gif, webp, bmp; any letter case) and its content agree: the
// last path component ("/" and "\" both separate) must have a stem before the extension, and
// the bytes must carry that format's whole signature. Nothing otherwise (TIFF included).
std::optional<std::string_view> confirmed_image_media_type(std::string_view file_name,
                                                           std::span<const std::uint8_t> bytes);

}  // namespace lorvex::helpers
