// Report block and table layout; see the header.
#include "infra/pdf_report/report_layout.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::pdf_report {
namespace {

// Lays out report blocks as rectangles and text placed on pages, with state.y as the shared cursor
// that moves down as content is added. layout_blocks picks the handling for each block and calls
// itself for list items and quotes with a narrower box; from kFlatDepth on, layout_flat takes over
// with its own stack. Tables are measured first, then given column widths, then drawn row by row,
// with the header repeated on new pages. Code that adds content has to check the room left before
// it draws, because a new page changes both state.y and the page being written to.
constexpr Rgb kHeadingRgb{0x1F, 0x23, 0x28};
constexpr Rgb kQuoteRgb{0x4B, 0x55, 0x63};
constexpr Rgb kBarRgb{0x9C, 0xA3, 0xAF};
constexpr Rgb kCodeBackground{0xF3, 0xF4, 0xF6};
constexpr Rgb kRuleRgb{0x80, 0x80, 0x80};
constexpr Rgb kHeaderFill{0xD9, 0xE2, 0xF3};
// Text size of table cells and also of code blocks, so a change here affects both.
constexpr float kCellSize = 10.5F;
// Line height of table rows only; layout_code states its own 15.
constexpr float kCellLine = 15;

struct HeadingMetrics {
  float size, line_height, before, after;
};

// Level 0 and levels above 3 share the default. Level 2, for example, gives 16-unit text on a
// 24-unit line, with 14 before and 6 after.
HeadingMetrics heading_metrics(std::uint8_t level) {
  switch (level) {
    case 1:
      return {20, 28, 16, 8};
    case 2:
      return {16, 24, 14, 6};
    case 3:
      return {14, 21, 10, 4};
    default:
      return {12, 18, 8, 4};
  }
}

// Near the top of a page the answer is false whatever the height, so content too tall for a page
// does not leave an empty page behind it.
bool needs_page(const LayoutState& state, float height) {
  return state.y > kTopSlack && state.y + height > kPageBottom;
}

Runs plain_run(std::string text) { return Runs{StyledRun{std::move(text), RunStyle{}}}; }

// The visual lines of one code source line, cut character by character.
std::vector<TextLine> code_lines(const std::string& source, const TextStyle& style, float width) {
  // Starting with one line means an empty source line still yields a line, so blank lines in code
  // keep their height.
  std::vector<TextLine> lines(1);
  std::size_t pos = 0;
  while (pos < source.size()) {
    const std::size_t start = pos;
    base::utf8_next(source, pos);
    TextToken token = measure_token(source.substr(start, pos - start), style, RunStyle{});
    TextLine& line = lines.back();
    // A line that is still empty accepts a character of any width, so an overly wide one gets its
    // own line. With a width of 20 and characters 8 wide, two fit (16) and the third (24) starts a
    // new line.
    if (!line.pieces.empty() && line.width + token.width > width) lines.emplace_back();
    // Fetched again because emplace_back may have moved the lines and left the earlier reference
    // dangling.
    TextLine& target = lines.back();
    target.width += token.width;
    if (target.pieces.empty()) {
      target.pieces.push_back(LinePiece{std::move(token.text), RunStyle{}});
    } else {
      target.pieces.back().text += token.text;
    }
  }
  return lines;
}

void layout_code(LayoutState& state, const CodeBlock& code, const ContentBox& box) {
  const TextStyle style{state.faces, kCellSize, false};
  // Pads the text by 6 on both sides. The 12 taken off here must match the width given to
  // code_lines below, or lines would be broken for a different width than they are drawn in.
  const ContentBox inner{box.bars, box.x + 6, box.width - 12};
  std::size_t start = 0;
  // Runs once more after the last newline, so "a\n" gives "a" and an empty line, and an empty text
  // gives one empty line.
  while (true) {
    const std::size_t end = code.text.find('\n', start);
    const std::string source =
        code.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (const TextLine& line : code_lines(source, style, box.width - 12)) {
      // Checked for each visual line, so a long block flows across pages. The background goes in
      // after the check, to land on the same page as its text, and before the text, to lie beneath
      // it.
      if (needs_page(state, 15)) state.new_page();
      state.page().push_back(RectOp{box.x, state.y, box.width, 15, kCodeBackground});
      draw_line(state, line, inner, 0, kCellSize, 15, kHeadingRgb, false);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  state.y += 6;
}

// The row's cell texts joined with " | ".
std::string row_text(const std::vector<Runs>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += " | ";
    out += joined_text(cells[i]);
  }
  return out;
}

// Depth-first, in document order, with an explicit stack: everything at body size in this box.
void layout_flat(LayoutState& state, const Blocks& blocks, const ContentBox& box, Rgb rgb) {
  // Each entry holds a block list and the index of its next block. Nesting grows this vector
  // rather than the call stack, so deep input cannot exhaust the latter.
  std::vector<std::pair<const Blocks*, std::size_t>> stack{{&blocks, 0}};
  auto paragraph = [&](const Runs& runs) {
    place_paragraph(state, runs, box, 12, 18, rgb, false);
    state.y += 6;
  };
  while (!stack.empty()) {
    auto& [list, index] = stack.back();
    if (index >= list->size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before anything is pushed, because a push may reallocate the stack and
    // invalidate list and index. The block itself lives in the document and stays valid.
    const ReportBlock& block = (*list)[index++];
    if (const auto* heading = std::get_if<HeadingBlock>(&block.value)) {
      paragraph(heading->runs);
    } else if (const auto* para = std::get_if<ParagraphBlock>(&block.value)) {
      paragraph(para->runs);
    } else if (const auto* nested = std::get_if<ListBlock>(&block.value)) {
      // Items in order: pushed last first.
      for (auto it = nested->items.rbegin(); it != nested->items.rend(); ++it) {
        stack.emplace_back(&*it, 0);
      }
    } else if (const auto* quote = std::get_if<QuoteBlock>(&block.value)) {
      stack.emplace_back(&quote->blocks, 0);
    } else if (const auto* table = std::get_if<TableBlock>(&block.value)) {
      std::vector<const std::vector<Runs>*> rows{&table->header};
      for (const auto& row : table->rows) rows.push_back(&row);
      for (const auto* row : rows) {
        std::string text = row_text(*row);
        // Drops rows without visible text, such as the header of a table that has none, which
        // would otherwise add an empty paragraph.
        if (helpers::trim_white_space(text).empty()) continue;
        paragraph(plain_run(std::move(text)));
      }
    } else if (const auto* code = std::get_if<CodeBlock>(&block.value)) {
      paragraph(plain_run(code->text));
    }
  }
}

// One cell broken to its column width. Header cells have fill and bold set; align is 0 where the
// table names no alignment for the column.
struct CellLayout {
  std::vector<TextLine> lines;
  bool fill = false;
  bool bold = false;
  std::uint8_t align = 0;
};

std::vector<CellLayout> layout_table_row(const std::vector<Runs>& cells, std::size_t columns,
                                         const std::vector<float>& widths, const TextStyle& style,
                                         const std::vector<std::uint8_t>& alignments,
                                         bool is_header) {
  std::vector<CellLayout> out;
  static const Runs kEmpty;
  for (std::size_t i = 0; i < columns; ++i) {
    // Short rows are padded with empty cells, so each row has the same number of columns and its
    // grid is complete.
    const Runs& runs = i < cells.size() ? cells[i] : kEmpty;
    // The 10 is the padding of 5 on each side that draw_table_row applies when it places the text.
    out.push_back(CellLayout{break_lines(runs, style, widths[i] - 10), is_header, is_header,
                             i < alignments.size() ? alignments[i] : std::uint8_t{0}});
  }
  return out;
}

void draw_table_row(LayoutState& state, const std::vector<CellLayout>& cells,
                    const std::vector<float>& xs, const std::vector<float>& widths,
                    const std::vector<CellLayout>* repeat_header) {
  // At least 1, so a row of empty cells still gets the height of one line.
  std::size_t total = 1;
  for (const CellLayout& cell : cells) total = std::max(total, cell.lines.size());
  std::size_t done = 0;
  float sum = 0;
  for (float w : widths) sum += w;
  // Set once a page was started for this row: a row that still does not fit below the repeated
  // header is split there instead of starting pages forever, and a header that fills a whole
  // page lets at least one line through.
  bool fresh = false;
  auto next_page = [&] {
    state.new_page();
    // The header is drawn with no header of its own to repeat, which keeps this recursion one
    // level deep.
    if (repeat_header != nullptr) draw_table_row(state, *repeat_header, xs, widths, nullptr);
    fresh = true;
  };
  while (done < total) {
    // The 8 is the padding of 4 above and below the text. With 100 units left, (100 - 8) / 15
    // gives 6 whole lines; a negative result is clamped to 0 below.
    const double room = std::floor((kTableBottom - state.y - 8) / kCellLine);
    std::size_t fit =
        static_cast<std::size_t>(std::clamp(room, 0.0, static_cast<double>(total - done)));
    if (fresh && fit == 0) fit = 1;
    // A row that does not fit moves whole to the next page, unless it has 46 lines or more, is
    // already partly drawn, or a page was just started for it. With room for 6 lines, a 10-line
    // row moves on, while a 50-line row starts here.
    const bool place = fit > 0 && (total <= fit || done > 0 || total >= 46 || fresh);
    if (!place) {
      next_page();
      continue;
    }
    const float top = state.y;
    const float height = static_cast<float>(fit) * kCellLine + 8;
    Page& page = state.page();
    // All fills come before any text, so no cell's background covers a neighbour's text.
    for (std::size_t j = 0; j < cells.size(); ++j) {
      if (cells[j].fill) page.push_back(RectOp{xs[j], top, widths[j], height, kHeaderFill});
    }
    for (std::size_t k = 0; k < cells.size(); ++k) {
      // Each cell starts again from the same top, since drawing its lines moves the shared cursor.
      // The loop below draws only this page's slice, and shorter cells simply run out of lines.
      state.y = top + 4;
      const ContentBox box{{}, xs[k] + 5, widths[k] - 10};
      for (std::size_t line = done; line < done + fit && line < cells[k].lines.size(); ++line) {
        draw_line(state, cells[k].lines[line], box, cells[k].align, kCellSize, kCellLine,
                  kHeadingRgb, cells[k].bold);
      }
      state.y = top;
    }
    Page& grid = state.page();
    grid.push_back(RectOp{xs.front(), top, sum, 0.5F, kRuleRgb});
    grid.push_back(RectOp{xs.front(), top + height - 0.5F, sum, 0.5F, kRuleRgb});
    // Each cell draws its left edge; the last one also draws the right edge, set inwards by the
    // rule's thickness so that it stays within the table.
    for (std::size_t i = 0; i < cells.size(); ++i) {
      grid.push_back(RectOp{xs[i], top, 0.5F, height, kRuleRgb});
      if (i + 1 == cells.size()) {
        grid.push_back(RectOp{xs[i] + widths[i] - 0.5F, top, 0.5F, height, kRuleRgb});
      }
    }
    state.y = top + height;
    done += fit;
    if (done < total) next_page();
  }
}

// The width if nothing wrapped: line breaks are skipped, so the parts around them are added
// together. The extra 10 is the cell padding.
float natural_width(const Runs& runs, const TextStyle& style) {
  float sum = 0;
  for (const TextToken& token : tokenize_runs(runs, style)) {
    if (!token.is_newline) sum += token.width;
  }
  return sum + 10;
}

}  // namespace

// Shares width out among the columns. Columns that need no more than an equal share keep their
// natural width, and the others divide what is left in proportion to their need.
std::vector<float> fit_column_widths(const std::vector<float>& natural, float width) {
  const std::size_t n = natural.size();
  std::vector<float> widths(n, 0);
  if (n == 0) return widths;
  float total = 0;
  for (float w : natural) total += w;
  // Spare room is spread in proportion: natural widths of 100 and 200 in 600 become 200 and 400.
  // The total must not be 0, which layout_table ensures by starting each column at 36.
  if (total <= width) {
    for (std::size_t i = 0; i < n; ++i) widths[i] = natural[i] * width / total;
    return widths;
  }
  std::vector<bool> fixed(n, false);
  float remaining = width;
  bool changed = true;
  // Each fixed column can raise the share for the rest, so this repeats until a pass fixes none.
  // For 50, 300 and 400 in 500, the share is about 167 and 50 is fixed; then 450 / 2 = 225 fixes
  // no more, and the last two get about 193 and 257.
  while (changed) {
    changed = false;
    std::size_t unfixed = 0;
    for (bool f : fixed) unfixed += f ? 0 : 1;
    const float share = remaining / static_cast<float>(std::max<std::size_t>(unfixed, 1));
    for (std::size_t i = 0; i < n; ++i) {
      if (!fixed[i] && natural[i] <= share) {
        fixed[i] = true;
        widths[i] = natural[i];
        remaining -= natural[i];
        changed = true;
      }
    }
  }
  float rest = 0;
  for (std::size_t i = 0; i < n; ++i) rest += fixed[i] ? 0 : natural[i];
  // Keeps a narrow column beside a very wide one from shrinking to almost nothing: the minimum is
  // 36, or an equal share of the width if that is less.
  const float floor_width = std::min(width / static_cast<float>(n), 36.0F);
  for (std::size_t i = 0; i < n; ++i) {
    if (!fixed[i]) widths[i] = std::max(natural[i] * remaining / rest, floor_width);
  }
  return widths;
}

void layout_table(LayoutState& state, const TableBlock& table, const ContentBox& box) {
  std::size_t n = table.header.size();
  for (const auto& row : table.rows) n = std::max(n, row.size());
  // Without columns there is no xs[0] to set below.
  if (n == 0) return;
  const TextStyle bold{state.faces, kCellSize, true};
  const TextStyle regular{state.faces, kCellSize, false};
  std::vector<float> natural(n, 36);
  for (std::size_t i = 0; i < table.header.size() && i < n; ++i) {
    // Measured in bold because the header is drawn in bold; with the regular face the column could
    // come out too narrow for it.
    natural[i] = std::max(natural[i], natural_width(table.header[i], bold));
  }
  for (const auto& row : table.rows) {
    for (std::size_t i = 0; i < row.size() && i < n; ++i) {
      natural[i] = std::max(natural[i], natural_width(row[i], regular));
    }
  }
  const std::vector<float> widths = fit_column_widths(natural, box.width);
  std::vector<float> xs(n);
  xs[0] = box.x;
  for (std::size_t i = 1; i < n; ++i) xs[i] = xs[i - 1] + widths[i - 1];
  std::optional<std::vector<CellLayout>> header;
  if (!table.header.empty()) {
    header = layout_table_row(table.header, n, widths, bold, table.alignments, true);
    draw_table_row(state, *header, xs, widths, nullptr);
  }
  for (const auto& row : table.rows) {
    auto cells = layout_table_row(row, n, widths, regular, table.alignments, false);
    // The header layout outlives this loop, so the rows can share a pointer to it. A table without
    // a header passes null and repeats nothing.
    draw_table_row(state, cells, xs, widths, header ? &*header : nullptr);
  }
}

void layout_blocks(LayoutState& state, const Blocks& blocks, const ContentBox& box,
                   std::uint64_t list_level, std::uint64_t depth, Rgb rgb) {
  // depth counts lists and quotes alike and bounds the recursion, while list_level counts lists
  // only and affects markers and spacing.
  if (depth >= kFlatDepth) {
    layout_flat(state, blocks, box, rgb);
    return;
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const ReportBlock& block = blocks[b];
    if (const auto* heading = std::get_if<HeadingBlock>(&block.value)) {
      const HeadingMetrics m = heading_metrics(heading->level);
      if (state.y > kTopSlack) {
        state.y += m.before;
        // Asks for the heading's line plus 36, so a heading does not stand alone at the foot of a
        // page. At the top of a page both this check and the gap before the heading are skipped.
        if (state.y + m.line_height + 36 > kPageBottom) state.new_page();
      }
      place_paragraph(state, heading->runs, box, m.size, m.line_height, kHeadingRgb, true);
      state.y += m.after;
    } else if (const auto* para = std::get_if<ParagraphBlock>(&block.value)) {
      place_paragraph(state, para->runs, box, 12, 18, rgb, false);
      // Inside a list item, a paragraph directly followed by a nested list gets no gap, which
      // keeps the sublist close to its text.
      const bool list_follows = list_level > 0 && b + 1 < blocks.size() &&
                                std::holds_alternative<ListBlock>(blocks[b + 1].value);
      if (!list_follows) state.y += 6;
    } else if (const auto* list = std::get_if<ListBlock>(&block.value)) {
      const float indent = list->ordered ? 26 : 20;
      const ContentBox item_box{box.bars, box.x + indent, box.width - indent};
      for (std::size_t i = 0; i < list->items.size(); ++i) {
        // An ordered list that starts at 3 is numbered 3., 4. and so on. The bullet changes to a
        // dash inside another list.
        std::string marker =
            list->ordered ? std::to_string(list->start + i) + "." : (list_level == 0 ? "•" : "–");
        // Checked before the marker is drawn, so the marker and the item's first line do not end
        // up on different pages.
        if (needs_page(state, 18)) state.new_page();
        for (float bar : box.bars) state.page().push_back(RectOp{bar, state.y, 2, 18, kBarRgb});
        // The marker leaves state.y alone, so the item's first block begins on the same row, to
        // the right of it.
        state.page().push_back(TextOp{std::move(marker), box.x + 2,
                                      state.y + baseline_offset(*state.faces, 18, 12), 12, false,
                                      rgb});
        const std::size_t pages_before = state.pages.size();
        layout_blocks(state, list->items[i], item_box, list_level + 1, depth + 1, rgb);
        // Takes back the 6-unit gap the item's last block left, so items sit close together. Not
        // done if a page was added meanwhile, and limited so that the cursor does not rise above
        // kPageTop.
        if (state.pages.size() == pages_before && !list->items[i].empty()) {
          state.y -= std::min(state.y - kPageTop, 6.0F);
        }
      }
      state.y += 6;
    } else if (const auto* table = std::get_if<TableBlock>(&block.value)) {
      // Counted here as well so that a table without columns, for which layout_table draws
      // nothing, adds no gap either.
      std::size_t n = table->header.size();
      for (const auto& row : table->rows) n = std::max(n, row.size());
      if (n == 0) continue;
      layout_table(state, *table, box);
      state.y += 6;
    } else if (const auto* quote = std::get_if<QuoteBlock>(&block.value)) {
      // Outer bars are kept and one is added, so nested quotes show a bar per level. With box.x at
      // 50 the bar is at 52 and the text at 64; a quote inside it has its bar at 66 and text at
      // 78.
      ContentBox inner{box.bars, box.x + 14, box.width - 14};
      inner.bars.push_back(box.x + 2);
      layout_blocks(state, quote->blocks, inner, list_level, depth + 1, kQuoteRgb);
    } else if (const auto* code = std::get_if<CodeBlock>(&block.value)) {
      layout_code(state, *code, box);
    } else if (std::holds_alternative<RuleBlock>(block.value)) {
      // The 16 covers the 8 above and the 8 below the rule.
      if (needs_page(state, 16)) state.new_page();
      state.y += 8;
      state.page().push_back(RectOp{box.x, state.y, box.width, 0.5F, kRuleRgb});
      state.y += 8;
    }
  }
}

}  // namespace lorvex::pdf_report
