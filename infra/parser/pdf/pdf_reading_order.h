// The reading order of a page's lines. Content streams write text in whatever order their
// producer chose: two columns line by line across the page, a reference card's descriptions and
// keywords row by row, a listing's line numbers before its code. The lines are grouped into
// blocks (lines stacked under one another at one font size, overlapping horizontally); a block
// lying inside another's box on its baselines (a card's commands beside their descriptions
// under a paragraph as wide as both) is read with it, row by row. The page is then cut where
// its blocks leave white space across it: at a vertical strip from top to bottom with columns
// of text on both sides (the left side is read first: a card's column of boxes whole, before
// the next column), else at horizontal strips across its whole width (read band by band, top
// to bottom); each part is cut again. A part that cannot be cut is ordered by a "comes before"
// relation: of two blocks sharing some width the upper comes first; of two side by side the
// left one comes first unless a block spanning both lies between them (a heading across two
// columns ends the columns above it). Blocks not ordered by it (the labels of a figure's axes,
// a caption beside a box) are read top to bottom, then left to right, whatever order they were
// drawn in.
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

// The most blocks a part of a page that cannot be cut is ordered by the relation; a part of
// more (an index, a table of thousands of cells without white space between its rows), or one
// whose blocks stand side by side so often that ordering them would take more than a few
// million steps, keeps its blocks in content order: the ordering stays within a fixed cost per
// block.
inline constexpr std::size_t kMaxOrderedBlocks = 400;

// The rows (in content order) as text: blocks in reading order separated by an empty line, the
// rows of a block by a line feed (an empty line where a paragraph starts), a word hyphenated at a
// row's end joined with its other half.
std::string text_in_reading_order(const std::vector<TextRow>& rows);

}  // namespace lorvex::parser::pdf
