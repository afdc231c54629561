// Opening a PDF held in memory for rendering, and rendering one page to PNG.
//
// The PDF syntax (cross-reference repair, object streams, filters, decryption with the empty
// user password, the page tree) is read by MuPDF; this layer decides what the program asks of it:
// which failures mean "needs a password" and which "invalid", that a document without pages is
// invalid, the font resolver installed for non-embedded fonts, the page's pixel size (longer side
// 2048, small pages enlarged at most four times), the white background and the PNG form.
//
// A `PdfPageDocument` owns its bytes, its MuPDF context and its font cache; it may move between
// threads but serves one render at a time (the CJK-font flag belongs to the document). Dropping it
// frees everything.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "infra/parser/pdf/pdf_page_text.h"
#include "infra/parser/pdf_render/pdf_font_resolver.h"

namespace lorvex::parser::pdf_render {

struct PdfPageError {
  enum class Kind : std::uint8_t {
    PasswordProtected = 0,
    Invalid = 1,
    PageOutOfRange = 2,
    PageUnsupported = 3,
    FontUnavailable = 4,
    RenderFailed = 5,
  };
  Kind kind = Kind::Invalid;
  std::uint32_t page = 0;  // the requested page, for the four page kinds

  friend bool operator==(const PdfPageError&, const PdfPageError&) = default;
};

// "pdf_password_protected", "pdf_invalid", "pdf_page_out_of_range", ...
std::string_view pdf_page_error_code(PdfPageError::Kind kind);

struct RenderedPdfPage {
  std::vector<std::uint8_t> png;
  std::string_view media_type = "image/png";
  std::uint32_t page = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class PdfPageDocument {
 public:
  PdfPageDocument(PdfPageDocument&&) noexcept;
  PdfPageDocument& operator=(PdfPageDocument&&) noexcept;
  ~PdfPageDocument();

  std::uint32_t page_count() const;
  bool cjk_font_missing() const;
  // Font files read (or attempted) for this document so far.
  std::size_t font_files_read() const;

  struct Impl;

 private:
  explicit PdfPageDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend std::expected<PdfPageDocument, PdfPageError> open_pdf_pages(
      std::vector<std::uint8_t> bytes, std::span<const CjkFallbackRow> fallbacks,
      const pdf::PdfReadLimits& limits);
  friend std::expected<RenderedPdfPage, PdfPageError> render_pdf_page_png(PdfPageDocument& document,
                                                                          std::uint32_t page);
};

// Opens the whole file held in `bytes`; `fallbacks` is the Chinese font table (the system's by
// default; tests pass their own). `limits` bound what reading the file and drawing a page may
// take (memory for the whole document; operators and time per page): a page past one of them
// fails to render, and a file whose opening passes the memory budget is invalid.
std::expected<PdfPageDocument, PdfPageError> open_pdf_pages(
    std::vector<std::uint8_t> bytes, std::span<const CjkFallbackRow> fallbacks = CJK_FONT_FALLBACKS,
    const pdf::PdfReadLimits& limits = {});

// Page numbers count from 1.
std::expected<RenderedPdfPage, PdfPageError> render_pdf_page_png(PdfPageDocument& document,
                                                                 std::uint32_t page);

// The pixel size of a page from its boxes and rotation, or nothing when the page cannot be
// rendered (a size that is not finite and positive, or a side under one pixel).
struct PdfBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
struct PageGeometry {
  float left = 0, bottom = 0;  // visible box origin
  float base_width = 0, base_height = 0;
  float scale = 1;
  std::uint32_t width = 0, height = 0;  // pixels
};
std::optional<PageGeometry> pdf_page_geometry(const PdfBox& media, const PdfBox& crop,
                                              unsigned rotation);

}  // namespace lorvex::parser::pdf_render
