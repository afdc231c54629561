// Page images of scanned PDFs, taken out without rendering: the page list comes from following
// the page tree by pattern, and each page gives its largest image XObject, either as the JPEG
// stored in the file or as 8-bit gray/RGB Flate samples turned by the page's rotation and
// written as PNG. Whatever cannot be handled is a per-page failure code; the caller then renders
// the pages instead.
//
// Bounds: the tree walk stops below 65 levels; one image inflates to at most 8 MiB and all pages
// of one call together to at most 32 MiB (JPEG bytes and inflated samples counted together);
// dictionary tests look only at the first 4096 bytes of an image object.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/parser/pdf/pdf_syntax.h"

namespace lorvex::parser::pdf {

struct PdfPageEntry {
  std::string_view body;
  std::optional<std::string_view> resources;  // own or nearest ancestor's
};

struct PageImage {
  std::string mime;         // "image/jpeg" or "image/png"
  std::uint32_t width = 0;  // as the image dictionary states, before rotation
  std::uint32_t height = 0;
  bool rotation_applied = false;
  std::vector<std::uint8_t> bytes;
};

struct PageImageError {
  enum class Kind : std::uint8_t { Page, SizeLimit };
  Kind kind = Kind::Page;
  std::uint32_t page = 0;
  std::string code;  // "no_image", "no_dimensions", ... (Page only)

  static PageImageError page_failure(std::uint32_t page, std::string code) {
    return {Kind::Page, page, std::move(code)};
  }
  static PageImageError size_limit() { return {Kind::SizeLimit, 0, {}}; }
  friend bool operator==(const PageImageError&, const PageImageError&) = default;
};

// 8-bit samples, row by row from the top.
struct RawImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 1;  // 1 gray, 3 RGB
  std::vector<std::uint8_t> pixels;
};

std::optional<std::uint32_t> find_pages_reference(std::string_view catalog);
// The catalog's object number from "/Root N G R" in the last 4096 bytes of the file.
std::optional<std::uint32_t> find_root_reference(std::string_view file);
bool walk_pdf_page_tree(std::string_view node, std::optional<std::string_view> inherited,
                        const PdfObjectMap& map, unsigned depth, std::vector<PdfPageEntry>& pages);
std::optional<std::string_view> page_dict_value(std::string_view text, std::string_view key,
                                                const PdfObjectMap& map);
unsigned pdf_page_rotation(std::string_view page);
std::expected<PageImage, PageImageError> extract_page_image(std::string_view page,
                                                            std::string_view resources,
                                                            const PdfObjectMap& map,
                                                            std::uint32_t page_number,
                                                            std::uint64_t& counter);
std::expected<std::string, PageImageError> inflate_page_image(std::string_view data,
                                                              std::uint32_t page_number);
RawImage rotate_page_image(RawImage image, unsigned angle);
std::expected<std::vector<std::uint8_t>, PageImageError> encode_page_png(const RawImage& image,
                                                                         std::uint32_t page_number);

// Decodes a pass-through JPEG for turning. The JPEG's own size must equal the dictionary's and
// its samples must fit the per-image limit, so a file that lies about its size is refused before
// any large allocation.
std::expected<RawImage, std::string> decode_page_jpeg(std::string_view jpeg,
                                                      std::uint32_t expected_width,
                                                      std::uint32_t expected_height);

// The whole path for one file, as the staging of a scanned PDF uses it: every page's image, each
// JPEG turned by its page's rotation (then written as PNG). Nothing (with the reason) when the
// pages should be rendered instead: object streams or encryption, no catalog or page tree, a
// failed walk, or a failed page. With `max_pages` given, a file of more pages stops before any
// image is read, with the reason "too_many_pages" and the page count.
struct PageImagesFallback {
  std::string reason;  // "object_streams", "encrypted", "no_catalog", "page_tree",
                       // "too_many_pages", "size_limit", or a page code
  std::optional<PageImageError> error;
  std::size_t page_count = 0;  // "too_many_pages" only
};
std::expected<std::vector<PageImage>, PageImagesFallback> extract_pdf_page_images(
    std::string_view file, std::optional<std::size_t> max_pages = std::nullopt);

}  // namespace lorvex::parser::pdf
