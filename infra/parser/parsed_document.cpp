// Rejection texts and codes, the compact JSON form and the two small shared helpers of the
// parser output. The texts and codes are part of the stored data (failure codes on documents)
// and of what users read, so they never change.
#include "infra/parser/parsed_document.h"

#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "core/helpers/image_signature.h"

namespace lorvex::parser {

// The braces fill kind, format, detail, count and limit in that order. Every factory leaves the
// fields its kind does not use empty or zero, which matters because the defaulted equality
// compares all five.
ParseRejection ParseRejection::empty() { return {ParseRejectionKind::Empty, {}, {}, 0, 0}; }
// The text goes into `detail` and `format` stays empty, since the message of this kind names no
// format label.
ParseRejection ParseRejection::unsupported_format(std::string text) {
  return {ParseRejectionKind::UnsupportedFormat, {}, std::move(text), 0, 0};
}
ParseRejection ParseRejection::corrupt(std::string format, std::string detail) {
  return {ParseRejectionKind::Corrupt, std::move(format), std::move(detail), 0, 0};
}
ParseRejection ParseRejection::archive(std::string format, std::string detail) {
  return {ParseRejectionKind::Archive, std::move(format), std::move(detail), 0, 0};
}
ParseRejection ParseRejection::encoding(std::string format, std::string detail) {
  return {ParseRejectionKind::Encoding, std::move(format), std::move(detail), 0, 0};
}
ParseRejection ParseRejection::resource_limit(std::string format, std::string detail) {
  return {ParseRejectionKind::ResourceLimit, std::move(format), std::move(detail), 0, 0};
}
ParseRejection ParseRejection::table_too_large() {
  return {ParseRejectionKind::TableTooLarge, {}, {}, 0, 0};
}
// The measured count comes first and the limit second. Both have the same type, so swapped
// arguments would compile and give a wrong message.
ParseRejection ParseRejection::table_too_many_columns(std::uint64_t count, std::uint64_t limit) {
  return {ParseRejectionKind::TableTooManyColumns, {}, {}, count, limit};
}
ParseRejection ParseRejection::table_cell_too_long(std::uint64_t count, std::uint64_t limit) {
  return {ParseRejectionKind::TableCellTooLong, {}, {}, count, limit};
}

// The number is taken from the constant, so text and limit cannot drift apart; it prints without
// grouping, as 262144.
ParseRejection structure_limit_rejection(std::string format) {
  return ParseRejection::resource_limit(
      std::move(format),
      fmt::format("document structure has more than {} outline and location entries",
                  kMaxStructureEntries));
}

std::string fmt_parse_rejection(const ParseRejection& r) {
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a new kind that has no text here.
  switch (r.kind) {
    case ParseRejectionKind::Empty:
      return "empty document content";
    case ParseRejectionKind::UnsupportedFormat:
      return "unsupported document format: " + r.detail;
    case ParseRejectionKind::Corrupt:
      return fmt::format("corrupt or invalid {} document: {}", r.format, r.detail);
    case ParseRejectionKind::Archive:
      return fmt::format("archive error for {}: {}", r.format, r.detail);
    case ParseRejectionKind::Encoding:
      return fmt::format("encoding error for {}: {}", r.format, r.detail);
    case ParseRejectionKind::ResourceLimit:
      return fmt::format("resource limit exceeded for {}: {}", r.format, r.detail);
    case ParseRejectionKind::TableTooLarge:
      return "a table in the document exceeds the per-table size limit";
    case ParseRejectionKind::TableTooManyColumns:
      return fmt::format("a table in the document has {} columns, over the limit of {}", r.count,
                         r.limit);
    case ParseRejectionKind::TableCellTooLong:
      return fmt::format("a table cell in the document has {} characters, over the limit of {}",
                         r.count, r.limit);
  }
  // Reached only by a value outside the nine enumerators; it then reads like Empty, and
  // `parse_rejection_code` falls back the same way.
  return "empty document content";
}

// The views point at string literals, so they stay valid for the whole run. The codes do not
// follow the enumerator names by one rule (ResourceLimit gives PARSER_LIMIT), so they cannot be
// derived from them.
std::string_view parse_rejection_code(ParseRejectionKind kind) {
  switch (kind) {
    case ParseRejectionKind::Empty:
      return "PARSER_EMPTY";
    case ParseRejectionKind::UnsupportedFormat:
      return "UNSUPPORTED_FORMAT";
    case ParseRejectionKind::Corrupt:
      return "PARSER_CORRUPT";
    case ParseRejectionKind::Archive:
      return "PARSER_ARCHIVE";
    case ParseRejectionKind::Encoding:
      return "PARSER_ENCODING";
    case ParseRejectionKind::ResourceLimit:
      return "PARSER_LIMIT";
    case ParseRejectionKind::TableTooLarge:
      return "TABLE_TOO_LARGE";
    case ParseRejectionKind::TableTooManyColumns:
      return "TABLE_TOO_MANY_COLUMNS";
    case ParseRejectionKind::TableCellTooLong:
      return "TABLE_CELL_TOO_LONG";
  }
  return "PARSER_EMPTY";
}

std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string source_location_json(const ParsedDocument& doc) {
  // An empty text means "not set". A parser that writes text but has no locations must therefore
  // store "[]", or the untouched tree would be written instead.
  if (!doc.source_location_text.empty()) return doc.source_location_text;
  return compact_json(*doc.source_location);
}

// The marker and line feeds take 16 + 2 = 18 bytes, so byte offsets taken in the old text are 18
// too low in the result. An existing marker is not looked for, and a second call adds another.
std::string prepend_large_table_marker(std::string_view markdown) {
  std::string out;
  out.reserve(kLargeTableMarker.size() + 2 + markdown.size());
  out.append(kLargeTableMarker);
  out.append("\n\n");
  out.append(markdown);
  return out;
}

// The length is tested first, so the sniffer runs only on 4 bytes or more. The three bytes FF D8
// FF give false, and with E0 after them they give true.
bool is_image_signature(std::span<const std::uint8_t> b) {
  // Fewer than 4 bytes are never taken for an image file, whatever they start with.
  return b.size() >= 4 && helpers::sniff_image_type(b).has_value();
}

}  // namespace lorvex::parser
