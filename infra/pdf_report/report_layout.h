// Block layout of PDF reports: the report body (report_markdown.h) becomes pages of drawing
// operations (report_text.h). Headings, paragraphs, lists, block quotes, code blocks, rules and
// ruled tables get their sizes, spacing, indents, colours and page breaks here. Tables repeat
// their header row on every page they continue on; rows of up to 45 lines move whole, taller
// ones split. Below 16 levels of nesting the rest of a tree is laid out flat.
#pragma once

#include <cstdint>

#include "infra/pdf_report/report_markdown.h"
#include "infra/pdf_report/report_text.h"

namespace lorvex::pdf_report {

inline constexpr float kTableBottom = 769.89F;
inline constexpr std::uint64_t kFlatDepth = 16;

// Lays the blocks out in order; list_level counts enclosing lists, depth every enclosing list
// item and quote; rgb is the colour of paragraphs and list markers at this level.
void layout_blocks(LayoutState& state, const Blocks& blocks, const ContentBox& box,
                   std::uint64_t list_level, std::uint64_t depth, Rgb rgb);

void layout_table(LayoutState& state, const TableBlock& table, const ContentBox& box);

// Column widths for natural widths in a box of the given width: stretched to fill it, or the
// narrow columns kept and the rest shared in proportion (each at least min(width / n, 36)).
std::vector<float> fit_column_widths(const std::vector<float>& natural, float width);

}  // namespace lorvex::pdf_report
