// The body of a PDF report as a small tree of blocks: `read_report_markdown` turns the Markdown a
// model wrote into headings, paragraphs, lists, tables, block quotes, code blocks and rules whose
// text is held as styled runs (bold, inline code, muted placeholder). Emphasis, strike-through and
// links keep only their text, raw HTML disappears and an image becomes a bracketed placeholder.
//
// Trees can be nested thousands of levels deep (a body of block quotes); every walk over a whole
// tree here, releasing it included, uses an explicit stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lorvex::pdf_report {

struct RunStyle {
  bool bold = false;
  bool code = false;   // inline code
  bool muted = false;  // placeholder text
  bool operator==(const RunStyle&) const = default;
};

struct StyledRun {
  std::string text;
  RunStyle style;
  bool operator==(const StyledRun&) const = default;
};
using Runs = std::vector<StyledRun>;

struct ReportBlock;
using Blocks = std::vector<ReportBlock>;

struct HeadingBlock {
  Runs runs;
  std::uint8_t level = 1;  // 1 to 6
};
struct ParagraphBlock {
  Runs runs;
};
struct ListBlock {
  std::vector<Blocks> items;
  std::uint64_t start = 1;  // the number of the first item; 1 for a bullet list
  bool ordered = false;
};
// Alignments per column: 0 left (or none given), 1 centre, 2 right. Rows hold exactly the cells
// the parser delivered.
struct TableBlock {
  std::vector<std::uint8_t> alignments;
  std::vector<Runs> header;
  std::vector<std::vector<Runs>> rows;
};
struct QuoteBlock {
  Blocks blocks;
};
struct CodeBlock {
  std::string text;  // without trailing line feeds
};
struct RuleBlock {};

using BlockValue = std::variant<HeadingBlock, ParagraphBlock, ListBlock, TableBlock, QuoteBlock,
                                CodeBlock, RuleBlock>;

struct ReportBlock {
  BlockValue value;

  ReportBlock() = default;
  template <typename T>
  requires std::is_constructible_v<BlockValue, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ReportBlock>)ReportBlock(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)
  ReportBlock(ReportBlock&&) noexcept = default;
  ReportBlock& operator=(ReportBlock&&) noexcept = default;
  ReportBlock(const ReportBlock&) = default;
  ReportBlock& operator=(const ReportBlock&) = default;
  // Releases nested blocks without recursion.
  ~ReportBlock();
};

// Never fails; a blank body gives an empty list.
Blocks read_report_markdown(std::string_view markdown);

// Removes the first block when it is a level-1 heading whose run texts, joined and trimmed of
// Unicode white space, equal the title byte for byte.
void strip_title_heading(Blocks& blocks, std::string_view title);

// The largest column count of any table in the tree (header cells or the longest body row), 0
// when there is none; tables inside lists and quotes count at any depth.
std::size_t max_table_columns(const Blocks& blocks);

// The run texts joined.
std::string joined_text(const Runs& runs);

}  // namespace lorvex::pdf_report
