// Parse dispatch: one entry point that turns (file name, bytes) into a `ParsedDocument` or a
// `ParseRejection`, whatever the format.
//
// It enforces the input limits, picks a parser by the file name's extension or, without a known
// extension, by the content (PDF header, ZIP package folders, image signatures), calls it, then
// adds the fact spans, the large-table marker, the Markdown cut and the table limits. Parsers
// plug in through `register_format_parser`: the plain-text and Markdown parsers are installed
// from the start; the other formats register themselves when their module is linked and
// installed by the program. A known extension whose parser is not installed is unsupported.
// Everything here is a pure function of its inputs and safe on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "infra/parser/parsed_document.h"

namespace lorvex::library {

enum class DocumentFormat : std::uint8_t { Txt, Markdown, Pdf, Docx, Pptx, Xlsx, Image };
inline constexpr std::size_t kDocumentFormatCount = 7;

inline constexpr std::size_t kMaxInputBytes = 67'108'864;
inline constexpr std::size_t kMaxZipEntries = 1'000;
// The longest Markdown kept, line feed included: the chunker refuses longer texts, so a cut
// document must still fit.
inline constexpr std::size_t kMaxMarkdownBytes = 8'388'608;
inline constexpr std::uint64_t kMaxTableColumns = 60;
inline constexpr std::uint64_t kMaxTableCellChars = 4'000;
inline constexpr std::size_t kMaxTableBytes = 1'048'576;
// The most fact spans one document may carry. Each is a JSON object of several hundred bytes in
// memory; a kept text of 8 MiB made only of two-digit numbers would hold 2.8 million of them.
inline constexpr std::size_t kMaxFactSpans = 1'048'576;

// Installs (or replaces) the parser of a format. Thread-safe; meant for program start-up.
void register_format_parser(DocumentFormat format, parser::ParserFn fn);
// The installed parser of a format, if any.
std::optional<parser::ParserFn> format_parser(DocumentFormat format);

// The format named by the extension of the name's last path component (ASCII case ignored):
// txt, md, markdown, pdf, docx, pptx, xlsx, png, jpg, jpeg, webp, bmp, tiff, tif, gif.
std::optional<DocumentFormat> document_format_for_path(std::string_view name);
// The installed parser for the name's extension, or nothing.
std::optional<parser::ParserFn> parser_for_file_name(std::string_view name);

// The whole dispatch. The name may be a bare file name or a path. A parse that runs out of memory
// is refused as a resource limit ("not enough memory to parse the document") like any other
// failure of the one document; fact spans are read from the kept part of the Markdown, and more
// than kMaxFactSpans of them refuse the document.
parser::ParseResult parse_document(std::string_view file_name, std::span<const std::uint8_t> bytes);

// Cuts Markdown longer than kMaxMarkdownBytes at a character boundary so that the result, with
// its final line feed, is at most kMaxMarkdownBytes long; true when it cut.
bool cut_markdown(std::string& markdown);

}  // namespace lorvex::library
