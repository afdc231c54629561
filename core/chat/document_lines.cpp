// Line splitting, section reading and literal line search over a document's Markdown.
#include "core/chat/document_lines.h"

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "core/helpers/lines.h"

namespace lorvex::chat {
namespace {

// Removes the whole run of CRs, not just one, and returns a view into the same bytes.
std::string_view strip_trailing_cr(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

// The returned lines are views into `text`, so they are valid only as long as its buffer lives.
std::vector<DocumentLine> split_lines_with_offsets(std::string_view text) {
  std::vector<DocumentLine> lines;
  for (const helpers::LineSpan& s : helpers::line_spans(text)) {
    lines.push_back({s.start, text.substr(s.start, s.content_end - s.start)});
  }
  return lines;
}

std::string numbered_line(std::size_t number, std::string_view text) {
  return fmt::format("{:>4}| {}", number, strip_trailing_cr(text));
}

SectionRead read_markdown_section(std::string_view text, std::size_t start_line,
                                  std::size_t line_count) {
  SectionRead out;
  auto lines = split_lines_with_offsets(text);
  out.total_lines = lines.size();
  if (lines.empty()) return out;
  std::size_t first = start_line == 0 ? 1 : std::min(start_line, lines.size());
  std::size_t budget = std::min<std::size_t>(line_count == 0 ? 1 : line_count, kSectionMaxLines);
  std::size_t total_chars = 0;
  std::size_t last = first;
  for (std::size_t n = first; n <= lines.size() && n < first + budget; ++n) {
    std::string shown = numbered_line(n, lines[n - 1].text);
    // Counts the number prefix and one line break along with the text, since the limit applies to
    // what is displayed.
    std::size_t cost = base::utf8_char_count(shown) + 1;
    // The first line is taken whatever its length. Otherwise a line over the limit would return
    // nothing, and a reader following `next_line` could not get past it.
    if (n != first && total_chars + cost > kSectionMaxChars) break;
    total_chars += cost;
    if (n != first) out.text += '\n';
    out.text += shown;
    last = n;
  }
  out.start_line = first;
  out.end_line = last;
  if (last < lines.size()) out.next_line = last + 1;
  return out;
}

FindLinesResult find_lines_containing(std::string_view text, std::string_view needle) {
  FindLinesResult out;
  auto lines = split_lines_with_offsets(text);
  out.total_lines = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i].text;
    std::size_t at = needle.empty() ? 0 : line.find(needle);
    if (at == std::string_view::npos) continue;
    ++out.total_matches;
    // Goes on instead of stopping, so `total_matches` still counts matching lines beyond the
    // stored hits.
    if (out.hits.size() >= kFindMaxHits) continue;
    std::size_t match_chars = base::utf8_char_count(line.substr(0, at));
    std::string_view shown = strip_trailing_cr(line);
    // The snippet starts at most 30 characters before the match: a match after 31 characters drops
    // one and gets the ellipsis, one after 30 drops none.
    std::size_t start_char = match_chars <= 30 ? 0 : match_chars - 30;
    std::size_t start = base::utf8_byte_offset_of_char(shown, start_char);
    std::string snippet = match_chars > 30 ? "…" : "";
    // The 200 characters include the lead-in before the match but not the ellipsis.
    snippet += base::utf8_prefix_chars(shown.substr(start), 200);
    out.hits.push_back({i + 1, std::move(snippet)});
  }
  return out;
}

}  // namespace lorvex::chat
