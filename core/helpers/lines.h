// Splitting a text into lines. Lines end at LF only: a CR is ordinary text unless a caller asks
// for CR LF endings to be dropped. A final LF ends the last line and starts no empty one, so
// "a\n" and "a" both have one line and an empty text has none.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace lorvex::helpers {

// One line of a text, as byte offsets: [start, content_end) is its text without the LF,
// [start, end) the text with it (content_end == end for a last line without one).
struct LineSpan {
  std::size_t start = 0;
  std::size_t content_end = 0;
  std::size_t end = 0;
};

std::vector<LineSpan> line_spans(std::string_view text);

// What a line returned by split_lines keeps of its ending.
enum class LineEnds {
  Strip,      // the text without its LF; a CR before the LF stays
  StripCrLf,  // the text without its LF and one CR right before it, so CR LF and LF texts give
              // the same lines (a CR at the very end, with no LF after it, stays)
  Keep,       // the text with its LF, where the line has one
};

// Views into `text`, one per line.
std::vector<std::string_view> split_lines(std::string_view text, LineEnds ends = LineEnds::Strip);

}  // namespace lorvex::helpers
