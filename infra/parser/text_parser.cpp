// Plain-text and Markdown parsing. Only a few Markdown rules are interpreted (``` fences, ATX
// headings, the first data-URI image of a line); everything else is a paragraph line. Lines end
// at "\n" (with an optional "\r" before it); a lone "\r" is ordinary text and a text ending in a
// line break has no extra empty last line. Lines are walked, never stored, and the outline and
// location entries are counted before any is built: a document that would carry more than
// kMaxStructureEntries of them is refused, so memory follows the input, not its line count.
#include "infra/parser/text_parser.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/utf8.h"
#include "core/helpers/base64.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::parser {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

struct Line {
  std::string_view text;  // without its terminator
  std::size_t start;
};

// Walks the lines without storing them: a file of line feeds alone is as many lines as bytes.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  std::optional<Line> next() {
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t start = pos_;
    const std::size_t nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      pos_ = text_.size();
      return Line{text_.substr(start), start};
    }
    std::size_t end = nl;
    if (end > start && text_[end - 1] == '\r') --end;
    pos_ = nl + 1;
    return Line{text_.substr(start, end - start), start};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::size_t count_lines(std::string_view text) {
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

// Standard alphabet, padding required exactly where the length needs it, unused bits zero. With
// `out` null the payload is only checked.
bool decode_base64_canonical(std::string_view in, std::vector<std::uint8_t>* out) {
  if (in.empty()) return false;
  auto bytes = helpers::base64_decode(in, helpers::Base64Alphabet::Standard, true);
  if (!bytes) return false;
  if (out != nullptr) *out = std::move(*bytes);
  return true;
}

const RE2& data_uri_image_pattern() {
  static const RE2 pattern(
      R"(!\[(.*?)\]\(data:(image/[a-zA-Z0-9\-\+\.]+);base64,([A-Za-z0-9+/=]+)\))");
  return pattern;
}

enum class MarkdownLineKind : std::uint8_t { Fence, Heading, Image, Text };

struct DataUriImage {
  std::string_view alt;
  std::string_view mime;
  std::string_view payload;
};

// One line of a Markdown text as the parser reads it. Text covers fenced lines and paragraphs;
// Image is a paragraph line whose first data-URI image decodes.
struct MarkdownLine {
  MarkdownLineKind kind = MarkdownLineKind::Text;
  std::size_t number = 0;
  std::string_view trimmed;
  std::size_t level = 0;     // Heading
  std::string_view heading;  // Heading
  DataUriImage image;        // Image
  // Outline entries, blocks and assets this line adds.
  std::size_t entries() const {
    switch (kind) {
      case MarkdownLineKind::Fence:
        return 1;
      case MarkdownLineKind::Heading:
        return 2;
      case MarkdownLineKind::Image:
        return 2;
      case MarkdownLineKind::Text:
        break;
    }
    return trimmed.empty() ? 0 : 1;
  }
};

// The lines of a Markdown text, classified, with the ``` fence state carried between them.
class MarkdownLines {
 public:
  explicit MarkdownLines(std::string_view text) : cursor_(text) {}
  std::size_t count() const { return number_; }

  std::optional<MarkdownLine> next() {
    const auto line = cursor_.next();
    if (!line) return std::nullopt;
    MarkdownLine out;
    out.number = ++number_;
    out.trimmed = helpers::trim_white_space(line->text);
    const std::string_view tl = out.trimmed;
    if (tl.starts_with("```")) {
      out.kind = MarkdownLineKind::Fence;
      in_fence_ = !in_fence_;
      return out;
    }
    if (in_fence_) return out;
    std::size_t hashes = 0;
    while (hashes < tl.size() && tl[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6) {
      const std::string_view heading = helpers::trim_white_space(tl.substr(hashes));
      if (!heading.empty()) {
        out.kind = MarkdownLineKind::Heading;
        out.level = hashes;
        out.heading = heading;
        return out;
      }
    }
    if (tl.find("![") != std::string_view::npos) {
      re2::StringPiece alt, mime, payload;
      if (RE2::PartialMatch(re2::StringPiece(tl.data(), tl.size()), data_uri_image_pattern(), &alt,
                            &mime, &payload) &&
          decode_base64_canonical(std::string_view(payload.data(), payload.size()), nullptr)) {
        out.kind = MarkdownLineKind::Image;
        out.image = {std::string_view(alt.data(), alt.size()),
                     std::string_view(mime.data(), mime.size()),
                     std::string_view(payload.data(), payload.size())};
      }
    }
    return out;
  }

 private:
  LineCursor cursor_;
  std::size_t number_ = 0;
  bool in_fence_ = false;
};

// Steps shared by both parsers: UTF-8 check and byte-order mark.
std::expected<std::string_view, ParseRejection> checked_text(std::span<const std::uint8_t> bytes,
                                                             std::string_view kind) {
  std::string_view raw = as_text(bytes);
  if (auto err = utf8_error_description(raw)) {
    return std::unexpected(
        ParseRejection::encoding(std::string(kind), "invalid UTF-8 sequence: " + *err));
  }
  if (raw.starts_with(kBom)) raw.remove_prefix(kBom.size());
  return raw;
}

// The source locations of a text or Markdown file written as compact JSON text: an array of the
// entries added, each already compact with its keys in ascending order, as `compact_json` writes
// them.
class LocationWriter {
 public:
  // Room for `entries` entries of a typical length, so that the text is not copied as it grows.
  explicit LocationWriter(std::size_t entries) { text_.reserve(entries * kTypicalEntryBytes + 2); }
  template <class... Args>
  void add(fmt::format_string<Args...> entry, Args&&... args) {
    text_ += text_.empty() ? '[' : ',';
    fmt::format_to(std::back_inserter(text_), entry, std::forward<Args>(args)...);
  }
  std::string finish() {
    if (text_.empty()) return "[]";
    text_ += ']';
    return std::move(text_);
  }

 private:
  static constexpr std::size_t kTypicalEntryBytes = 48;
  std::string text_;
};

}  // namespace

std::optional<std::string> utf8_error_description(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto invalid = [&](std::size_t len) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
    };
    auto incomplete = [&] {
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    };
    int width = (c >= 0xC2 && c <= 0xDF)   ? 2
                : (c >= 0xE0 && c <= 0xEF) ? 3
                : (c >= 0xF0 && c <= 0xF4) ? 4
                                           : 0;
    if (width == 0) return invalid(1);
    if (i + 1 >= n) return incomplete();
    unsigned char c1 = b[i + 1];
    if (width == 2) {
      if (!cont(c1)) return invalid(1);
      i += 2;
      continue;
    }
    bool second_ok;
    if (width == 3) {
      second_ok = (c == 0xE0)   ? (c1 >= 0xA0 && c1 <= 0xBF)
                  : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)
                                : cont(c1);
    } else {
      second_ok = (c == 0xF0)   ? (c1 >= 0x90 && c1 <= 0xBF)
                  : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)
                                : cont(c1);
    }
    if (!second_ok) return invalid(1);
    if (i + 2 >= n) return incomplete();
    if (!cont(b[i + 2])) return invalid(2);
    if (width == 3) {
      i += 3;
      continue;
    }
    if (i + 3 >= n) return incomplete();
    if (!cont(b[i + 3])) return invalid(3);
    i += 4;
  }
  return std::nullopt;
}

std::string file_stem_title(std::string_view name) {
  std::string_view rest = name;
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  std::size_t sep = rest.find_last_of("/\\");
  std::string_view component = sep == std::string_view::npos ? rest : rest.substr(sep + 1);
  // A Windows drive prefix ("C:") is no component of its own.
  if (sep == std::string_view::npos && component.size() == 2 && component[1] == ':') component = {};
  if (component.empty() || component == "." || component == "..") return std::string(name);
  std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(component);
  return std::string(component.substr(0, dot));
}

ParseResult parse_text(std::string_view file_name, std::span<const std::uint8_t> bytes) {
  auto text = checked_text(bytes, "txt");
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string_view t = *text;

  ParsedDocument doc;
  doc.title = file_stem_title(file_name);
  doc.markdown = std::string(t);

  // One span per line, empty lines included: refused before any span is built.
  const std::size_t lines = count_lines(t);
  if (lines > kMaxStructureEntries) return std::unexpected(structure_limit_rejection("txt"));
  LocationWriter spans(lines);
  std::size_t offset = 0;
  std::size_t line_no = 0;
  LineCursor cursor(t);
  while (const auto line = cursor.next()) {
    ++line_no;
    spans.add(R"({{"end_byte":{},"line":{},"start_byte":{}}})", offset + line->text.size(), line_no,
              offset);
    offset += line->text.size();
    if (offset < t.size() && t[offset] == '\r') ++offset;
    if (offset < t.size() && t[offset] == '\n') ++offset;
  }
  doc.source_location_text = spans.finish();
  doc.outline = Json::array();
  doc.structure = Json{{"format", "txt"},
                       {"line_count", line_no},
                       {"byte_size", bytes.size()},
                       {"char_count", base::utf8_char_count(t)}};
  return doc;
}

ParseResult parse_markdown(std::string_view file_name, std::span<const std::uint8_t> bytes) {
  auto text = checked_text(bytes, "markdown");
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string_view t = *text;

  // The entries are counted in a first pass that builds nothing, so an oversized structure is
  // refused at the cost of a scan.
  std::size_t entries = 0;
  for (MarkdownLines lines(t); const auto line = lines.next();) entries += line->entries();
  if (entries > kMaxStructureEntries) {
    return std::unexpected(structure_limit_rejection("markdown"));
  }

  ParsedDocument doc;
  doc.markdown = std::string(t);
  Json outline = Json::array();
  LocationWriter blocks(entries);
  bool title_set = false;
  MarkdownLines lines(t);
  while (const auto line = lines.next()) {
    const std::size_t line_no = line->number;
    switch (line->kind) {
      case MarkdownLineKind::Heading:
        if (line->level == 1 && !title_set) {
          doc.title = std::string(line->heading);
          title_set = true;
        }
        outline.push_back(
            Json{{"level", line->level}, {"title", line->heading}, {"line", line_no}});
        blocks.add(R"({{"kind":"heading","level":{},"line":{},"title":{}}})", line->level, line_no,
                   compact_json(Json(line->heading)));
        continue;
      case MarkdownLineKind::Image: {
        std::vector<std::uint8_t> decoded;
        decode_base64_canonical(line->image.payload, &decoded);
        ParsedAsset asset;
        asset.name = line->image.alt.empty() ? fmt::format("image_line_{}.png", line_no)
                                             : std::string(line->image.alt) + ".png";
        asset.mime = std::string(line->image.mime);
        asset.bytes = std::move(decoded);
        asset.source_location = Json{{"kind", "data_uri"}, {"line", line_no}};
        doc.assets.push_back(std::move(asset));
        break;
      }
      case MarkdownLineKind::Fence:
      case MarkdownLineKind::Text:
        break;
    }
    if (line->kind == MarkdownLineKind::Fence || !line->trimmed.empty()) {
      blocks.add(R"({{"kind":"paragraph","length":{},"line":{}}})", line->trimmed.size(), line_no);
    }
  }

  if (!title_set) doc.title = file_stem_title(file_name);
  const std::size_t heading_count = outline.size();
  doc.outline = std::move(outline);
  doc.source_location_text = blocks.finish();
  doc.structure = Json{{"format", "markdown"},
                       {"heading_count", heading_count},
                       {"line_count", lines.count()},
                       {"byte_size", bytes.size()}};
  return doc;
}

}  // namespace lorvex::parser
