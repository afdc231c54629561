// Parse dispatch. Invariants: the registry only ever maps a format to a parser function (reads
// and writes are atomic, so a parse running during start-up registration sees either parser);
// the returned Markdown never exceeds kMaxMarkdownBytes; every successful result carries
// "factSpans" and "factSpanParser" in its structure, and no recorded span reaches past the kept
// Markdown.
#include "infra/library/parse_dispatch.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "core/base/utf8.h"
#include "core/quality/fact_spans.h"
#include "core/table/sheet_rows.h"
#include "infra/parser/text_parser.h"

namespace lorvex::library {
namespace {

using parser::ParseRejection;
using parser::ParseResult;
using parser::ParserFn;

std::array<std::atomic<ParserFn>, kDocumentFormatCount>& registry() {
  // Built once (thread-safe static initialisation); the two text parsers are always present.
  static std::array<std::atomic<ParserFn>, kDocumentFormatCount> table{};
  static const bool seeded = [] {
    table[static_cast<std::size_t>(DocumentFormat::Txt)].store(&parser::parse_plain_text);
    table[static_cast<std::size_t>(DocumentFormat::Markdown)].store(&parser::parse_markdown);
    return true;
  }();
  (void)seeded;
  return table;
}

ParseResult call_format(DocumentFormat format, std::string_view file_name,
                        std::span<const std::uint8_t> bytes) {
  if (auto fn = format_parser(format)) return (*fn)(file_name, bytes);
  return std::unexpected(ParseRejection::unsupported_format(std::string(file_name)));
}

// Which Office package the ZIP holds, judged by its top-level folders.
std::expected<DocumentFormat, ParseRejection> detect_package(std::string_view file_name,
                                                             std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (src == nullptr) {
    std::string detail = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(ParseRejection::archive("zip", detail));
  }
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    std::string detail = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(src);
    return std::unexpected(ParseRejection::archive("zip", detail));
  }
  zip_error_fini(&error);
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  if (entries > static_cast<zip_int64_t>(kMaxZipEntries)) {
    zip_discard(archive);
    return std::unexpected(ParseRejection::resource_limit(
        "zip", fmt::format("ZIP archive contains {} entries, exceeding limit ({})", entries,
                           kMaxZipEntries)));
  }
  bool word = false, ppt = false, xl = false;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    std::string_view n(name);
    word = word || n.starts_with("word/");
    ppt = ppt || n.starts_with("ppt/");
    xl = xl || n.starts_with("xl/");
  }
  zip_discard(archive);
  if (word) return DocumentFormat::Docx;
  if (ppt) return DocumentFormat::Pptx;
  if (xl) return DocumentFormat::Xlsx;
  return std::unexpected(ParseRejection::unsupported_format(std::string(file_name)));
}

constexpr std::string_view kOutOfMemory = "not enough memory to parse the document";
// How far past the cut point fact spans are still read, so that a fact crossing it is seen to.
constexpr std::size_t kFactSpanWindowMargin = 4096;

// What a cut keeps of a Markdown text: its first `bytes` bytes, then a line feed when
// `add_line_feed`; nothing when the text is short enough to be kept whole.
struct MarkdownCut {
  std::size_t bytes = 0;
  bool add_line_feed = false;
};
std::optional<MarkdownCut> markdown_cut(std::string_view markdown) {
  if (markdown.size() <= kMaxMarkdownBytes) return std::nullopt;
  const std::size_t cut = base::utf8_floor_boundary(markdown, kMaxMarkdownBytes);
  if (cut != 0 && markdown[cut - 1] == '\n') return MarkdownCut{cut, false};
  // Room for the line feed that ends the cut text.
  return MarkdownCut{base::utf8_floor_boundary(markdown, kMaxMarkdownBytes - 1), true};
}

ParseResult parse_document_unguarded(std::string_view file_name,
                                     std::span<const std::uint8_t> bytes);

std::string_view last_component(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

void register_format_parser(DocumentFormat format, ParserFn fn) {
  registry()[static_cast<std::size_t>(format)].store(fn);
}

std::optional<ParserFn> format_parser(DocumentFormat format) {
  ParserFn fn = registry()[static_cast<std::size_t>(format)].load();
  if (fn == nullptr) return std::nullopt;
  return fn;
}

std::optional<DocumentFormat> document_format_for_path(std::string_view name) {
  std::string_view component = last_component(name);
  if (component.empty() || component == "..") return std::nullopt;
  std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext_raw = component.substr(dot + 1);
  if (!base::is_valid_utf8(ext_raw)) return std::nullopt;
  std::string ext(ext_raw);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Entry {
    std::string_view ext;
    DocumentFormat format;
  };
  static constexpr Entry kTable[] = {
      {"txt", DocumentFormat::Txt},           {"md", DocumentFormat::Markdown},
      {"markdown", DocumentFormat::Markdown}, {"pdf", DocumentFormat::Pdf},
      {"docx", DocumentFormat::Docx},         {"pptx", DocumentFormat::Pptx},
      {"xlsx", DocumentFormat::Xlsx},         {"png", DocumentFormat::Image},
      {"jpg", DocumentFormat::Image},         {"jpeg", DocumentFormat::Image},
      {"webp", DocumentFormat::Image},        {"bmp", DocumentFormat::Image},
      {"tiff", DocumentFormat::Image},        {"tif", DocumentFormat::Image},
      {"gif", DocumentFormat::Image},
  };
  for (const auto& e : kTable) {
    if (e.ext == ext) return e.format;
  }
  return std::nullopt;
}

std::optional<ParserFn> parser_for_file_name(std::string_view name) {
  auto format = document_format_for_path(name);
  if (!format) return std::nullopt;
  return format_parser(*format);
}

bool cut_markdown(std::string& markdown) {
  const auto cut = markdown_cut(markdown);
  if (!cut) return false;
  markdown.resize(cut->bytes);
  if (cut->add_line_feed) markdown.push_back('\n');
  return true;
}

ParseResult parse_document(std::string_view file_name, std::span<const std::uint8_t> bytes) {
  // A parser that still runs out of memory fails this one document, never the caller's batch.
  try {
    return parse_document_unguarded(file_name, bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ParseRejection::resource_limit("input", std::string(kOutOfMemory)));
  } catch (const std::length_error&) {
    return std::unexpected(ParseRejection::resource_limit("input", std::string(kOutOfMemory)));
  }
}

namespace {

ParseResult parse_document_unguarded(std::string_view file_name,
                                     std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(ParseRejection::empty());
  if (bytes.size() > kMaxInputBytes) {
    return std::unexpected(ParseRejection::resource_limit(
        "input", fmt::format("input size ({} bytes) exceeds maximum allowable limit ({} bytes)",
                             bytes.size(), kMaxInputBytes)));
  }

  ParseResult result;
  if (auto format = document_format_for_path(file_name)) {
    result = call_format(*format, file_name, bytes);
  } else if (bytes.size() >= 5 && parser::as_text(bytes).starts_with("%PDF-")) {
    result = call_format(DocumentFormat::Pdf, file_name, bytes);
  } else if (bytes.size() >= 4 && bytes[0] == 0x50 && bytes[1] == 0x4B && bytes[2] == 0x03 &&
             bytes[3] == 0x04) {
    auto package = detect_package(file_name, bytes);
    if (!package) return std::unexpected(std::move(package.error()));
    result = call_format(*package, file_name, bytes);
  } else if (parser::is_image_signature(bytes)) {
    result = call_format(DocumentFormat::Image, file_name, bytes);
  } else {
    return std::unexpected(ParseRejection::unsupported_format(std::string(file_name)));
  }
  if (!result) return result;

  parser::ParsedDocument& doc = *result;
  if (!doc.structure->is_object()) doc.structure = parser::Json::object();
  auto format_it = doc.structure->find("format");
  if (format_it != doc.structure->end() && format_it->is_string() && *format_it == "xlsx" &&
      !doc.markdown.empty()) {
    doc.markdown = parser::prepend_large_table_marker(doc.markdown);
  }

  // Fact spans are read from the kept part of the text plus a margin, not from a Markdown that a
  // parser may have made far longer than what is kept. A fact that runs past the cut point ends
  // past it in that window too (or at the window's end, which lies past it), so the spans that
  // survive are exactly those lying inside the kept bytes.
  const std::optional<MarkdownCut> cut = markdown_cut(doc.markdown);
  const std::size_t span_end = cut ? cut->bytes : doc.markdown.size();
  std::vector<quality::FactSpan> spans = quality::extract_fact_spans(
      std::string_view(doc.markdown)
          .substr(0, std::min(doc.markdown.size(), span_end + kFactSpanWindowMargin)));
  std::erase_if(spans, [&](const quality::FactSpan& s) { return s.end > span_end; });
  if (spans.size() > kMaxFactSpans) {
    return std::unexpected(ParseRejection::resource_limit(
        "evidence", fmt::format("more than {} fact spans", kMaxFactSpans)));
  }
  if (cut_markdown(doc.markdown)) doc.warnings.emplace_back("SOURCE_TRUNCATED");
  parser::Json span_json = parser::Json::array();
  for (const quality::FactSpan& s : spans) {
    if (!base::is_valid_utf8(s.text)) {
      return std::unexpected(
          ParseRejection::encoding("evidence", "fact span serialization failed"));
    }
    span_json.push_back(parser::Json{{"startByte", s.start}, {"endByte", s.end}, {"text", s.text}});
  }
  (*doc.structure)["factSpans"] = std::move(span_json);
  (*doc.structure)["factSpanParser"] = "markdown-exact-spans-v1";

  if (doc.markdown.find('|') != std::string::npos) {
    std::uint64_t max_columns = 0, max_cell_chars = 0, max_extent = 0;
    for (const table::ExtractedTable& t : table::extract_sheet_rows(doc.markdown)) {
      max_columns = std::max<std::uint64_t>(max_columns, t.columns.size());
      max_extent = std::max<std::uint64_t>(max_extent, t.end_byte - t.start_byte);
      for (const table::SheetRow& row : t.rows) {
        for (const std::string& cell : row.cells) {
          max_cell_chars = std::max<std::uint64_t>(max_cell_chars, base::utf8_char_count(cell));
        }
      }
    }
    if (max_columns > kMaxTableColumns) {
      return std::unexpected(ParseRejection::table_too_many_columns(max_columns, kMaxTableColumns));
    }
    if (max_cell_chars > kMaxTableCellChars) {
      return std::unexpected(
          ParseRejection::table_cell_too_long(max_cell_chars, kMaxTableCellChars));
    }
    if (max_extent > kMaxTableBytes) {
      return std::unexpected(ParseRejection::table_too_large());
    }
  }
  return result;
}

}  // namespace

}  // namespace lorvex::library
