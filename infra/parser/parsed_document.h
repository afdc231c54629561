// The record every document parser returns, and the reason a parser refuses a document.
//
// A `ParsedDocument` owns everything it holds: the Markdown text (all byte offsets in the other
// fields refer to it), the assets with their bytes, the warning codes and three JSON values whose
// objects keep their keys in ascending byte order (nlohmann::json's default object type sorts
// them), so their compact text is stable. Parsers build it; the parse dispatch adds fact spans and
// applies the limits; storage turns it into an immutable version. The format parsers of the tree
// depend only on this header, never on the library that stores their output.
//
// The JSON values are boxed (helpers::JsonBox) so that this header needs only the JSON forward
// declarations: most of the units that include it (the PDF object and font readers, the ZIP and
// worksheet readers, the import plumbing) pass documents and rejections along without reading
// the JSON, and only the units that build or read the values include <nlohmann/json.hpp>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/helpers/json_box.h"

namespace lorvex::parser {

using Json = nlohmann::json;

struct ParsedAsset {
  std::string name;
  std::string mime;
  std::vector<std::uint8_t> bytes;
  helpers::JsonBox source_location;  // where in the source file the asset was found
};

struct ParsedDocument {
  std::string title;
  std::string markdown;
  std::vector<ParsedAsset> assets;
  std::vector<std::string> warnings;  // warning codes, in the order they were added
  helpers::JsonBox outline = helpers::JsonBox::array();
  helpers::JsonBox structure = helpers::JsonBox::object();  // always holds "format"
  helpers::JsonBox source_location;  // parser-specific map from Markdown back to the source
  // The same map as compact JSON text, written directly by the parsers whose map holds an entry
  // per line of the file (a tree costs hundreds of bytes an entry, the text a few dozen); when it
  // is set, `source_location` stays null. Read either through `source_location_json`.
  std::string source_location_text;
  bool pending_ocr = false;
};

// Why a parse failed. The numeric values are the tags of the kinds.
enum class ParseRejectionKind : std::uint8_t {
  Empty = 0,
  UnsupportedFormat = 1,
  Corrupt = 2,
  Archive = 3,
  Encoding = 4,
  ResourceLimit = 5,
  TableTooLarge = 6,
  TableTooManyColumns = 7,
  TableCellTooLong = 8,
};

// `format` is the short lower-case label of kinds Corrupt..ResourceLimit ("zip", "input", ...);
// `detail` is their sentence, or the text carried by UnsupportedFormat; `count` and `limit` belong
// to the two table kinds that carry numbers.
struct ParseRejection {
  ParseRejectionKind kind = ParseRejectionKind::Empty;
  std::string format;
  std::string detail;
  std::uint64_t count = 0;
  std::uint64_t limit = 0;

  static ParseRejection empty();
  static ParseRejection unsupported_format(std::string text);
  static ParseRejection corrupt(std::string format, std::string detail);
  static ParseRejection archive(std::string format, std::string detail);
  static ParseRejection encoding(std::string format, std::string detail);
  static ParseRejection resource_limit(std::string format, std::string detail);
  static ParseRejection table_too_large();
  static ParseRejection table_too_many_columns(std::uint64_t count, std::uint64_t limit);
  static ParseRejection table_cell_too_long(std::uint64_t count, std::uint64_t limit);

  friend bool operator==(const ParseRejection&, const ParseRejection&) = default;
};

// The most entries one document's outline and source location may hold together. Each entry is a
// small JSON object of several hundred bytes in memory, so a file made of one-character lines or
// empty paragraphs would otherwise cost hundreds of times its size; past this count a parser
// refuses the document (`structure_limit_rejection`) before building the entries.
inline constexpr std::size_t kMaxStructureEntries = 262'144;
ParseRejection structure_limit_rejection(std::string format);

// The message text of a rejection, e.g. "encoding error for txt: invalid UTF-8 sequence: ...".
std::string fmt_parse_rejection(const ParseRejection& rejection);
// The stable machine code of the kind ("PARSER_EMPTY", "UNSUPPORTED_FORMAT", ...).
std::string_view parse_rejection_code(ParseRejectionKind kind);

using ParseResult = std::expected<ParsedDocument, ParseRejection>;

// Every parser has this shape: (file name or path, the whole file) -> document or rejection.
// Parsers do no I/O, keep no state between calls and may run on many threads at once.
using ParserFn = ParseResult (*)(std::string_view file_name, std::span<const std::uint8_t> bytes);

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Compact JSON text (no white space, keys in ascending byte order, only the escapes JSON needs).
// Never throws: an invalid UTF-8 sequence inside a string is replaced by U+FFFD.
std::string compact_json(const Json& value);

// A document's source locations as compact JSON text, from whichever form its parser wrote.
std::string source_location_json(const ParsedDocument& doc);

// "<!--wlt:large-->" and two line feeds in front of the text (18 bytes): the marker by which
// spreadsheet-sized tables are recognised later.
inline constexpr std::string_view kLargeTableMarker = "<!--wlt:large-->";
std::string prepend_large_table_marker(std::string_view markdown);

// True for data of at least 4 bytes that starts with the full signature of a PNG, JPEG, GIF, BMP,
// TIFF or WebP file (see helpers::sniff_image_type).
bool is_image_signature(std::span<const std::uint8_t> bytes);

}  // namespace lorvex::parser
