// Line splitting; see lines.h.
#include "core/helpers/lines.h"

#include <algorithm>
#include <cstring>

namespace lorvex::helpers {

std::vector<LineSpan> line_spans(std::string_view text) {
  // Counted first: a text of very short lines would otherwise grow the list many times over.
  std::vector<LineSpan> lines;
  // One extra slot is for a last line without a line feed.
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* lf = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const std::size_t content_end =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
    const std::size_t end = lf ? content_end + 1 : text.size();
    // "a\nb" gives {0, 1, 2} and {2, 3, 3}; empty text gives no line, and a final line feed adds
    // none.
    lines.push_back({pos, content_end, end});
    pos = end;
  }
  return lines;
}

std::vector<std::string_view> split_lines(std::string_view text, LineEnds ends) {
  const std::vector<LineSpan> spans = line_spans(text);
  std::vector<std::string_view> lines;
  lines.reserve(spans.size());
  for (const LineSpan& s : spans) {
    std::size_t stop = ends == LineEnds::Keep ? s.end : s.content_end;
    // Only a CR before a line feed is dropped, so one ending an unterminated last line stays. The
    // start test keeps an empty line from looking at the byte before it.
    if (ends == LineEnds::StripCrLf && s.end > s.content_end && stop > s.start &&
        text[stop - 1] == '\r') {
      --stop;
    }
    // The views point into text, which must outlive them.
    lines.push_back(text.substr(s.start, stop - s.start));
  }
  return lines;
}

}  // namespace lorvex::helpers
