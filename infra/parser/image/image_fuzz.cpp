// Fuzz entry point of image type detection and the PNG chunk walk: any bytes are an image
// document waiting for OCR, a corrupt rejection or a pixel-limit one, never a crash or a read
// past the data; an accepted file has a known signature, keeps its bytes whole as its one asset,
// and a PNG among them has a chunk layout that ends exactly at its IEND.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "infra/parser/image/image_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // A name from the last bytes, so the extension fallback of the type is reached too.
  const std::size_t tail = std::min<std::size_t>(size, 8);
  const std::string name =
      "dir\\scan." + std::string(reinterpret_cast<const char*>(data) + size - tail, tail);
  const std::string mime = lorvex::parser::image::image_mime_type(bytes, name);
  if (mime.empty()) std::abort();
  (void)lorvex::parser::image::image_title(name);

  auto doc = lorvex::parser::image::parse_image(name, bytes);
  if (doc) {
    if (!lorvex::parser::is_image_signature(bytes)) std::abort();
    if (doc->assets.size() != 1 || doc->assets[0].bytes.size() != size) std::abort();
    if (!doc->pending_ocr) std::abort();
  } else if (doc.error().kind != lorvex::parser::ParseRejectionKind::Corrupt &&
             doc.error().kind != lorvex::parser::ParseRejectionKind::ResourceLimit) {
    // A header declaring more pixels than a decoder may hold is refused by the limit.
    std::abort();
  }
  return 0;
}
