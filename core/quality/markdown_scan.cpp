// md4c callbacks collected into a flat event list.
#include "core/quality/markdown_scan.h"

#include <md4c.h>

#include <limits>

namespace lorvex::quality {
namespace {

// Handed to md4c as the user pointer, so every callback casts it back. `source` is kept to turn
// text pointers into byte offsets.
struct Collector {
  std::string_view source;
  MarkdownScan scan;
  // Indexes stay valid when scan.tables reallocates; pointers to its elements would not.
  std::vector<std::size_t> open_tables;  // indexes into scan.tables
  bool in_row = false;
};

// A table adds a shape, a row adds a zero, and a cell raises the last counter: a head and one body
// row of two cells give {2, 2}. `detail` is cast only for a table because its type depends on the
// block. Returning 0 lets md4c go on; another value would stop the parse.
int enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
  auto* c = static_cast<Collector*>(user);
  if (type == MD_BLOCK_TABLE) {
    MdTableShape shape;
    shape.columns = static_cast<const MD_BLOCK_TABLE_DETAIL*>(detail)->col_count;
    c->scan.tables.push_back(std::move(shape));
    c->open_tables.push_back(c->scan.tables.size() - 1);
  } else if (type == MD_BLOCK_TR && !c->open_tables.empty()) {
    c->scan.tables[c->open_tables.back()].cells_per_row.push_back(0);
  } else if ((type == MD_BLOCK_TH || type == MD_BLOCK_TD) && !c->open_tables.empty()) {
    auto& rows = c->scan.tables[c->open_tables.back()].cells_per_row;
    if (!rows.empty()) ++rows.back();
  }
  return 0;
}

int leave_block(MD_BLOCKTYPE type, void*, void* user) {
  auto* c = static_cast<Collector*>(user);
  if (type == MD_BLOCK_TABLE && !c->open_tables.empty()) c->open_tables.pop_back();
  return 0;
}

// md4c calls the span callbacks without a null check, so a function has to be set. The text inside
// a span still reaches text(), as an event of its own.
int span(MD_SPANTYPE, void*, void*) { return 0; }

int text(MD_TEXTTYPE type, const MD_CHAR* ptr, MD_SIZE size, void* user) {
  auto* c = static_cast<Collector*>(user);
  MdTextKind kind;
  switch (type) {
    case MD_TEXT_NORMAL:
      kind = MdTextKind::Text;
      break;
    case MD_TEXT_NULLCHAR:
      // The bytes are U+FFFD in UTF-8, so a NUL counts as one effective character.
      c->scan.texts.push_back({MdTextKind::Text, "\xEF\xBF\xBD", std::nullopt});
      return 0;
    case MD_TEXT_ENTITY:
      kind = MdTextKind::Entity;
      break;
    case MD_TEXT_CODE:
      kind = MdTextKind::Code;
      break;
    case MD_TEXT_LATEXMATH:
      kind = MdTextKind::Math;
      break;
    case MD_TEXT_HTML:
      kind = MdTextKind::Html;
      break;
    default:
      return 0;  // hard and soft breaks: white space, no content
  }
  std::string_view t(ptr, size);
  std::optional<std::pair<std::size_t, std::size_t>> range;
  const char* begin = c->source.data();
  const char* end = begin + c->source.size();
  // Only a piece lying wholly inside the source gets a range; extract_fact_spans passes over the
  // others.
  if (ptr >= begin && ptr + size <= end) {
    auto start = static_cast<std::size_t>(ptr - begin);
    range = std::make_pair(start, start + size);
  }
  c->scan.texts.push_back({kind, t, range});
  return 0;
}

}  // namespace

MarkdownScan scan_markdown(std::string_view markdown) {
  Collector c{markdown, {}, {}, false};
  // md4c takes the length as MD_SIZE, so a longer text would be cut by the cast below. It yields
  // an empty scan instead, as empty input does.
  if (markdown.empty() || markdown.size() > std::numeric_limits<MD_SIZE>::max()) return {};
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_TABLES | MD_FLAG_LATEXMATHSPANS;
  parser.enter_block = enter_block;
  parser.leave_block = leave_block;
  parser.enter_span = span;
  parser.leave_span = span;
  parser.text = text;
  md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &c);
  // A member of a local object is not moved implicitly, so without std::move the vectors would be
  // copied.
  return std::move(c.scan);
}

}  // namespace lorvex::quality
