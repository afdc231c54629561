// The reading order of a page's text lines. Content streams write text in whatever order their
// producer chose: two columns line by line across the page, a reference card's descriptions and
// keywords row by row, a listing's line numbers before its code. The lines are grouped into
// blocks (lines stacked under one another at one font size, overlapping horizontally), and the
// blocks are put in the order a reader takes them: of two blocks sharing some width the upper
// comes first; of two side by side the left one comes first unless a block spanning both lies
// between them (a heading across two columns ends the columns above it). Blocks not ordered by
// either rule (the labels of a figure's axes, a caption beside a box) are read top to bottom,
// then left to right, whatever order they were drawn in.
//
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lorvex::parser::pdf {

// One visual line of text on a page, in page coordinates with y growing downwards.
struct TextRow {
  float x0 = 0, x1 = 0;  // left and right ends
  float y0 = 0, y1 = 0;  // top and bottom
  float baseline = 0;
  float size = 0;              // the largest font size on the line
  bool horizontal = true;      // written left to right; other lines form blocks of their own
  bool new_paragraph = false;  // the page's text structure starts a paragraph here
  std::string text;
};

// The most blocks a page is ordered by position; a page of more (an index, a table of thousands
// of cells), or one whose blocks stand side by side so often that ordering them would take more
// than a few million steps, keeps its blocks in content order: the ordering stays within a fixed
// cost per page.
inline constexpr std::size_t kMaxOrderedBlocks = 400;

// The rows (in content order) as text: blocks in reading order separated by an empty line, the
// rows of a block by a line feed (an empty line where a paragraph starts), a word hyphenated at a
// row's end joined with its other half.
std::string text_in_reading_order(const std::vector<TextRow>& rows);

}  // namespace lorvex::parser::pdf
