// Labelling the rows of wide table chunks. The header pieces are used exactly as they stand (not
// trimmed), so the blanks around each name in the header text stay in the labels; cells are
// trimmed, and empty, "-" and "---" cells are skipped.
#include "core/table/row_labels.h"

#include <vector>

#include "core/rag/chunker.h"
#include "core/table/text_util.h"

namespace lorvex::table {

namespace {

std::vector<std::string_view> split_at_pipes(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

bool is_separator_line(std::string_view t) {
  if (!t.starts_with('|')) return false;
  for (char c : t) {
    if (c != '|' && c != '-' && c != ':' && c != ' ' && c != '\t') return false;
  }
  return true;
}

}  // namespace

std::string label_wide_table_rows(std::string_view chunk, std::string_view header) {
  if (header.empty()) return std::string(chunk);
  const std::vector<std::string_view> pieces = split_at_pipes(header);
  if (pieces.size() < kWideTableMinColumns) return std::string(chunk);

  std::vector<std::string> out;
  bool changed = false;
  std::size_t start = 0;
  while (start < chunk.size()) {
    std::size_t nl = chunk.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? chunk.size() : nl;
    std::string_view line = chunk.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    start = nl == std::string_view::npos ? chunk.size() : nl + 1;

    std::string_view t = trim_unicode_white_space(line);
    if (t.empty() || !t.starts_with('|')) {
      out.emplace_back(line);
      continue;
    }
    if (is_separator_line(t)) continue;  // dropped (only kept when nothing else changes)

    std::vector<std::string_view> cells = rag::split_table_row_cells(t);
    std::string labelled;
    for (std::size_t i = 0; i < cells.size() && i < pieces.size(); ++i) {
      std::string_view v = trim_unicode_white_space(cells[i]);
      if (v.empty() || v == "-" || v == "---") continue;
      if (!labelled.empty()) labelled.append(" | ");
      labelled.append(pieces[i]);
      labelled.append(": ");
      labelled.append(v);
    }
    if (labelled.empty()) {
      out.emplace_back(line);
    } else {
      out.push_back(std::move(labelled));
      changed = true;
    }
  }
  if (!changed) return std::string(chunk);
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined.push_back('\n');
    joined.append(out[i]);
  }
  return joined;
}

}  // namespace lorvex::table
