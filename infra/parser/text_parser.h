// The plain-text and Markdown parsers: UTF-8 bytes in, `ParsedDocument` out.
//
// Neither converts encodings: bytes that are not valid UTF-8 are refused with an encoding
// rejection that names the first bad sequence. A text whose line spans (or, for Markdown, whose
// outline entries, blocks and assets) would number more than kMaxStructureEntries is refused with
// a resource-limit rejection before any of them is built. The stored Markdown is the input without
// its leading byte-order mark, byte for byte; every offset in the line spans and blocks refers to
// it. Both are pure and thread-safe (the one shared object, the compiled data-URI image pattern, is
// built once and only read afterwards).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "infra/parser/parsed_document.h"

namespace lorvex::parser {

// Plain text ("txt"): one line span per line, a text summary, no outline.
ParseResult parse_text(std::string_view file_name, std::span<const std::uint8_t> bytes);
// The same parser under the name the dispatch table uses.
inline ParseResult parse_plain_text(std::string_view file_name,
                                    std::span<const std::uint8_t> bytes) {
  return parse_text(file_name, bytes);
}
// Markdown ("md", "markdown"): ATX headings outside ``` fences make the outline, data-URI images
// become assets, every non-empty line becomes a block of the source location.
ParseResult parse_markdown(std::string_view file_name, std::span<const std::uint8_t> bytes);

// Nothing for valid UTF-8; otherwise "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}" for the first error (i = length of the valid
// prefix, n = length of the maximal invalid subsequence).
std::optional<std::string> utf8_error_description(std::string_view bytes);

// The final component of a name with "\" and "/" as separators, without its last extension;
// the whole name when it has no final component (empty, a root, ending in "..").
std::string file_stem_title(std::string_view name);

}  // namespace lorvex::parser
