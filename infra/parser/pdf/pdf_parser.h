// The PDF document parser: a file's bytes become a `ParsedDocument` without an object model.
//
// Objects are found by scanning, fonts give their ToUnicode maps, every content stream is read
// for text and every image stream is kept as an asset. A file with usable text becomes one
// "## Page {i}" section per page with readable text (pages judged one by one; a page of mostly
// unreadable glyphs is left out and its location marked as waiting for OCR); a file without any
// readable page counts as scanned: its Markdown links the image assets, its pages are marked as
// waiting for OCR and the pending-OCR flag is set. Decoded stream bytes are bounded per stream and
// per document, so a hostile file ends in a resource-limit rejection, never in unbounded memory.
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "infra/parser/parsed_document.h"
#include "infra/parser/pdf/pdf_page_text.h"

namespace lorvex::parser::pdf {

ParseResult parse_pdf(std::string_view file_name, std::span<const std::uint8_t> data);
// With the reader's limits given: a file whose pages need more memory, more content operators
// on a page or more time for a page than they allow is a resource-limit rejection naming the
// limit.
ParseResult parse_pdf(std::string_view file_name, std::span<const std::uint8_t> data,
                      const PdfReadLimits& limits);

}  // namespace lorvex::parser::pdf
