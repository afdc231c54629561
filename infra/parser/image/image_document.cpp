// Image documents. Invariants: the Markdown is exactly the placeholder comment, two line feeds
// and one image link; the single asset carries the input bytes unchanged; nothing here reads past
// the end of the data (every offset is checked against the size before it is used).
#include "infra/parser/image/image_document.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/utf8.h"
#include "core/helpers/image_signature.h"
#include "infra/parser/common/warning_code.h"

namespace lorvex::parser::image {
namespace {

std::uint32_t be32(std::span<const std::uint8_t> data, std::size_t at) {
  return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
         (std::uint32_t{data[at + 2]} << 8) | std::uint32_t{data[at + 3]};
}

bool type_is(std::span<const std::uint8_t> data, std::size_t at, std::string_view type) {
  return std::equal(type.begin(), type.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Signature, IHDR first, chunks that stay inside the data, and an empty IEND that ends the data
// exactly after at least one IDAT. Checksums are not verified.
bool png_structure_ok(std::span<const std::uint8_t> data) {
  if (data.size() < 20) return false;
  const std::uint64_t first_len = be32(data, 8);
  if (20 + first_len > data.size()) return false;
  if (first_len != 13 || !type_is(data, 12, "IHDR")) return false;
  std::uint64_t pos = 33;
  bool seen_idat = false;
  while (pos + 12 <= data.size()) {
    const std::uint64_t len = be32(data, static_cast<std::size_t>(pos));
    const std::uint64_t end = pos + len + 12;
    if (end > data.size()) return false;
    const auto type_at = static_cast<std::size_t>(pos + 4);
    if (type_is(data, type_at, "IDAT")) seen_idat = true;
    if (type_is(data, type_at, "IEND")) return len == 0 && seen_idat && end == data.size();
    pos = end;
  }
  return false;
}

std::uint32_t be16(std::span<const std::uint8_t> data, std::size_t at) {
  return (std::uint32_t{data[at]} << 8) | std::uint32_t{data[at + 1]};
}
std::uint32_t le16(std::span<const std::uint8_t> data, std::size_t at) {
  return std::uint32_t{data[at]} | (std::uint32_t{data[at + 1]} << 8);
}
std::uint32_t le32(std::span<const std::uint8_t> data, std::size_t at) {
  return le16(data, at) | (le16(data, at + 2) << 16);
}

struct Dimensions {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The width and height a JPEG's frame header (SOF0 to SOF15, not DHT, JPG or DAC) declares,
// found by walking the marker segments from the start; nothing when the data ends, or the scan
// starts, before any frame header.
std::optional<Dimensions> jpeg_dimensions(std::span<const std::uint8_t> data) {
  std::size_t pos = 2;
  while (pos + 4 <= data.size()) {
    if (data[pos] != 0xFF) return std::nullopt;
    const std::uint8_t marker = data[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // scan or end, no frame yet
    const std::uint32_t length = be16(data, pos + 2);
    if (length < 2) return std::nullopt;
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7 || pos + 9 > data.size()) return std::nullopt;
      return Dimensions{be16(data, pos + 7), be16(data, pos + 5)};
    }
    pos += 2 + length;
  }
  return std::nullopt;
}

// What the header of an image declares about its size.
struct Declared {
  Dimensions size;
  std::int64_t max_side = 0;  // the largest side the format can state
  bool zero_height_allowed = false;
};

// The dimensions declared by the header of a PNG (IHDR, whole after png_structure_ok), a JPEG
// (its frame header), a GIF (the logical screen) or a BMP (the info header); nothing when the
// header is cut before them or the format's header is not read (WebP, TIFF).
std::optional<Declared> declared_dimensions(helpers::ImageType type,
                                            std::span<const std::uint8_t> data) {
  switch (type) {
    case helpers::ImageType::Png:
      return Declared{{be32(data, 16), be32(data, 20)}, INT32_MAX, false};
    case helpers::ImageType::Jpeg:
      // A height of zero is legal: a DNL segment after the first scan gives it.
      if (auto size = jpeg_dimensions(data)) return Declared{*size, 65535, true};
      return std::nullopt;
    case helpers::ImageType::Gif:
      if (data.size() < 10) return std::nullopt;
      return Declared{{le16(data, 6), le16(data, 8)}, 65535, false};
    case helpers::ImageType::Bmp: {
      if (data.size() < 18) return std::nullopt;
      if (le32(data, 14) == 12) {  // the old core header: unsigned 16-bit sides
        if (data.size() < 22) return std::nullopt;
        return Declared{{le16(data, 18), le16(data, 20)}, 65535, false};
      }
      if (data.size() < 26) return std::nullopt;
      // A height below zero means rows stored top-down; its size is the magnitude.
      const auto width = static_cast<std::int32_t>(le32(data, 18));
      const auto height = static_cast<std::int32_t>(le32(data, 22));
      return Declared{
          {width, height < 0 ? -std::int64_t{height} : std::int64_t{height}}, INT32_MAX, false};
    }
    default:
      return std::nullopt;
  }
}

std::string_view final_component(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

}  // namespace

std::string image_mime_type(std::span<const std::uint8_t> data, std::string_view name) {
  // Labelling only: the leading bytes that name a format are enough here; whether the data is
  // an image at all is is_image_signature's question.
  if (auto type = helpers::sniff_image_type(data, helpers::SignatureMatch::Leading)) {
    return std::string(helpers::image_type_mime(*type));
  }

  const std::string_view component = final_component(name);
  const std::size_t dot = component.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view raw = component.substr(dot + 1);
    if (base::is_valid_utf8(raw)) {
      std::string ext(raw);
      for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
      if (ext == "png") return "image/png";
      if (ext == "gif") return "image/gif";
      if (ext == "bmp") return "image/bmp";
      if (ext == "tif" || ext == "tiff") return "image/tiff";
      if (ext == "webp") return "image/webp";
    }
  }
  return "application/octet-stream";
}

std::string image_title(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  const std::string_view component = sep == std::string_view::npos ? name : name.substr(sep + 1);
  if (component.empty()) return std::string(name);
  const std::size_t dot = component.rfind('.');
  const std::string_view stem =
      (dot == std::string_view::npos || dot == 0) ? component : component.substr(0, dot);
  if (!base::is_valid_utf8(stem)) return std::string(name);
  return std::string(stem);
}

ParseResult parse_image(std::string_view file_name, std::span<const std::uint8_t> data) {
  const bool ok =
      is_image_signature(data) &&
      (helpers::sniff_image_type(data) != helpers::ImageType::Png || png_structure_ok(data));
  if (!ok) {
    return std::unexpected(ParseRejection::corrupt(
        "image", "file does not match known image magic bytes or is corrupt"));
  }
  // An image that OCR could never decode is refused now instead of waiting for OCR: a side of
  // zero, one beyond what the format can state, or more pixels than a decoder may be asked to
  // hold. A header cut before its dimensions is left to the decoder, as before.
  const auto type = helpers::sniff_image_type(data);
  if (const auto declared = type ? declared_dimensions(*type, data) : std::nullopt) {
    const Dimensions& d = declared->size;
    const bool zero_height = d.height == 0 && !declared->zero_height_allowed;
    if (d.width <= 0 || d.height < 0 || zero_height || d.width > declared->max_side ||
        d.height > declared->max_side) {
      return std::unexpected(ParseRejection::corrupt(
          "image", "image header declares impossible dimensions " + std::to_string(d.width) + "x" +
                       std::to_string(d.height)));
    }
    if (d.width * d.height > kMaxImagePixels) {
      return std::unexpected(ParseRejection::resource_limit(
          "image", "image of " + std::to_string(d.width) + "x" + std::to_string(d.height) +
                       " pixels is larger than " + std::to_string(kMaxImagePixels) + " pixels"));
    }
  }
  const std::string name(file_name);
  ParsedDocument doc;
  doc.title = image_title(file_name);
  doc.markdown = "<!-- Image document pending OCR -->\n\n![" + doc.title + "](" + name + ")";
  ParsedAsset asset;
  asset.name = name;
  asset.mime = image_mime_type(data, file_name);
  asset.bytes.assign(data.begin(), data.end());
  asset.source_location = Json{{"byte_size", data.size()}, {"file", name}};
  doc.structure = Json{{"byte_size", data.size()}, {"format", "image"}, {"mime", asset.mime}};
  doc.assets.push_back(std::move(asset));
  doc.warnings.push_back(warning_code_text(ParserWarningCode::image_ocr_pending()));
  doc.outline = Json::array();
  doc.source_location =
      Json::array({Json{{"bytes", data.size()}, {"file", name}, {"kind", "image"}}});
  doc.pending_ocr = true;
  return doc;
}

}  // namespace lorvex::parser::image
