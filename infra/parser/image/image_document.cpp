// Image documents. Invariants: the Markdown is exactly the placeholder comment, two line feeds
// and one image link; the single asset carries the input bytes unchanged; nothing here reads past
// the end of the data (every offset is checked against the size before it is used).
#include "infra/parser/image/image_document.h"

#include <algorithm>
#include <nlohmann/json.hpp>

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
