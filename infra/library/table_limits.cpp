// Pipe-table measurement over lines; linear in the text.
#include "infra/library/table_limits.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/utf8.h"

namespace lorvex::library {
namespace {

// Dropping '\r' lets lines ending in CRLF measure the same as those ending in LF.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Trimmed cells of a pipe row; "\|" does not split.
std::vector<std::string_view> split_pipe_row(std::string_view line) {
  line = trim_ascii(line);
  if (line.starts_with('|')) line.remove_prefix(1);
  // An escaped pipe at the end is cell text, so it stays.
  if (line.ends_with('|') && !line.ends_with("\\|")) line.remove_suffix(1);
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    // The end of the line closes the last cell like a pipe. "| a | b\|c |" gives "a" and "b\|c",
    // with the backslash kept and counted; "a||b" gives three cells, the middle one empty.
    if (i == line.size() || (line[i] == '|' && (i == 0 || line[i - 1] != '\\'))) {
      cells.push_back(trim_ascii(line.substr(start, i - start)));
      start = i + 1;
    }
  }
  return cells;
}

// Accepts cells made only of '-' and ':', with at least one dash somewhere in the row. "|---|:-:|"
// passes and so does a bare "---"; an empty cell fails the row.
bool is_separator_row(std::string_view line) {
  if (line.find('|') == std::string_view::npos && line.find('-') == std::string_view::npos) {
    return false;
  }
  bool dash = false;
  for (std::string_view cell : split_pipe_row(line)) {
    if (cell.empty()) return false;
    for (char c : cell) {
      if (c == '-') {
        dash = true;
      } else if (c != ':') {
        return false;
      }
    }
  }
  return dash;
}

struct Line {
  std::string_view text;
  std::size_t start;
  std::size_t end;  // past the text, terminator excluded
};

}  // namespace

TableStats measure_tables(std::string_view md) {
  std::vector<Line> lines;
  // Offsets are bytes into the whole text. A final newline adds no empty line after it.
  for (std::size_t pos = 0; pos < md.size();) {
    std::size_t nl = md.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? md.size() : nl;
    lines.push_back({md.substr(pos, end - pos), pos, end});
    pos = end + 1;
  }
  TableStats stats;
  bool in_fence = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trim_ascii(lines[i].text);
    if (t.starts_with("```")) {
      in_fence = !in_fence;
      continue;
    }
    // A table starts at a line with a pipe directly above a separator row; the bounds check must
    // precede the look at the next line.
    if (in_fence || t.find('|') == std::string_view::npos || i + 1 >= lines.size() ||
        !is_separator_row(lines[i + 1].text)) {
      continue;
    }
    // Only the header sets the column count; longer body rows do not raise it.
    stats.max_columns = std::max<std::uint64_t>(stats.max_columns, split_pipe_row(t).size());
    // Starting at the separator gives a table without body rows an extent too.
    std::size_t last = i + 1;
    std::size_t j = i + 2;
    for (; j < lines.size(); ++j) {
      std::string_view row = trim_ascii(lines[j].text);
      if (row.empty() || row.find('|') == std::string_view::npos) break;
      for (std::string_view cell : split_pipe_row(row)) {
        // Cell length is counted in characters, not bytes, and over body rows only.
        stats.max_cell_chars =
            std::max<std::uint64_t>(stats.max_cell_chars, base::utf8_char_count(cell));
      }
      last = j;
    }
    // For "|a|\n|-|\n|b|" the header starts at 0 and the last row ends at 11, so the extent is 11
    // bytes, inner newlines included.
    stats.max_extent_bytes =
        std::max<std::uint64_t>(stats.max_extent_bytes, lines[last].end - lines[i].start);
    // The loop's increment then moves past the table, so its rows are not tested as headers.
    i = last;
  }
  return stats;
}

}  // namespace lorvex::library
