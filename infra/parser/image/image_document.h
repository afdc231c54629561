// Image documents and image type detection.
//
// An image has no text until OCR has run on it, so `parse_image` turns it into a document that
// waits for OCR: the image itself is the one asset, the Markdown is a fixed placeholder with a
// link to it and the pending-OCR flag is set. The image is never decoded; it is recognised by its
// leading bytes, and a PNG's chunk layout is walked so that a truncated or padded file is refused
// instead of being stored as a picture nobody can open.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "infra/parser/parsed_document.h"

namespace lorvex::parser::image {

// The MIME type by content (PNG, JPEG, GIF, BMP, TIFF, WebP), else by the name's extension, else
// "application/octet-stream".
std::string image_mime_type(std::span<const std::uint8_t> data, std::string_view name);

// The final path component ("/" and "\") without its last extension; the name unchanged when it
// has no final component or the stem is not UTF-8.
std::string image_title(std::string_view name);

// The most pixels an image may declare and still wait for OCR: 2^28 (16384 x 16384) take 1 GiB
// to decode.
inline constexpr std::int64_t kMaxImagePixels = std::int64_t{1} << 28;

// The pending-OCR document of an image. Refused with a corrupt rejection of kind "image" when the
// data is not an image, or when the header of a PNG, JPEG, GIF or BMP declares impossible
// dimensions (a side of zero, where the format does not allow it, or one beyond what the format
// can state); with a resource-limit rejection when it declares more than kMaxImagePixels pixels.
ParseResult parse_image(std::string_view file_name, std::span<const std::uint8_t> data);

}  // namespace lorvex::parser::image
