// Turning the byte strings of PDF text operators into Unicode: per page, a decoder for each font
// resource from the font's ToUnicode CMap and its code width, indexed by the object numbers of
// the page's content streams; the decoding of one string; and the judgement whether extracted
// text is usable.
//
// Invariants: a `ToUnicodeMap` is immutable once built and shared by every font and page that
// names its CMap; each CMap is parsed at most once per document; every table and every decoded
// string is bounded (65,536 entries, 65,536 steps per range, 32 UTF-16 units per destination,
// 4,096 replacement characters per unmapped string, about 8 MiB per decoded string), so a hostile
// CMap or string costs bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "infra/parser/parsed_document.h"
#include "infra/parser/pdf/pdf_objects.h"

namespace lorvex::parser::pdf {

inline constexpr std::size_t kMaxCmapEntries = 65'536;

struct ToUnicodeMap {
  std::unordered_map<std::uint32_t, std::string> entries;  // code -> UTF-8 text
  std::uint8_t code_length = 1;                            // 1 or 2 bytes
  // The same entries for codes 0..255 as a direct table (filled by the parser), so one-byte
  // fonts decode without hashing; absent codes are nothing.
  std::vector<std::optional<std::string>> byte_table;
};

struct PdfFontDecoder {
  enum class Kind : std::uint8_t { Mapped, Unmapped };
  Kind kind = Kind::Unmapped;
  std::shared_ptr<const ToUnicodeMap> map;  // Mapped only
  std::uint8_t width = 1;                   // Unmapped only: 1 or 2

  static PdfFontDecoder mapped(std::shared_ptr<const ToUnicodeMap> m) {
    return {Kind::Mapped, std::move(m), 1};
  }
  static PdfFontDecoder unmapped(std::uint8_t w) { return {Kind::Unmapped, nullptr, w}; }
};

// Resource name (UTF-8, invalid sequences replaced) -> decoder, for one page.
using PdfFontMap = std::unordered_map<std::string, PdfFontDecoder>;

struct PdfFontIndex {
  std::unordered_map<std::uint32_t, std::shared_ptr<const PdfFontMap>> by_content_stream;
  std::unordered_set<std::uint32_t> cmap_objects;  // ToUnicode streams that were decoded
};

enum class PdfTextQuality : std::uint8_t { Usable, Empty, Unreadable };

std::expected<PdfFontIndex, ParseRejection> build_pdf_font_maps(
    const std::vector<PdfObject>& objects, const PdfObjectMap& map, std::uint64_t& counter);

// Parses a decoded ToUnicode CMap; the table may be empty.
ToUnicodeMap parse_to_unicode_cmap(std::string_view cmap);

struct DecodedPdfText {
  std::string text;
  bool unmapped = false;
};
DecodedPdfText decode_pdf_text_string(std::string_view bytes, const PdfFontDecoder* decoder);

// Removes trailing line feeds and, unless the buffer is then empty, appends exactly one.
void end_pdf_line(std::string& buffer);

PdfTextQuality classify_pdf_text(std::string_view text);

// The judgement of one page's text read through its fonts' own Unicode maps. Real pages mix
// mapped text with glyphs that have no Unicode value (symbol fonts of formulas, a line of a font
// without a map), often more than one in twenty characters on a page full of text: such a page
// is readable as long as its readable characters are more than its unreadable ones and it holds
// a letter or digit.
PdfTextQuality classify_pdf_page_text(std::string_view text);

// Destination bytes as big-endian UTF-16 units, at most 32; an odd last byte is its own unit.
std::vector<std::uint16_t> utf16be_units(std::string_view bytes);

}  // namespace lorvex::parser::pdf
