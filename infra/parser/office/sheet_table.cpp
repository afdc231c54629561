// Sheet table shaping and Markdown rendering. Invariants: cell texts are never trimmed or
// escaped beyond the pipe (what a cell holds is what the reader sees); shaping only removes whole
// rows or columns and merges the first two rows.
#include "infra/parser/office/sheet_table.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "infra/parser/office/office_text.h"

namespace lorvex::parser::office {
namespace {

// Reduces a grid of cell texts and writes it as pipe-table text. Shaping works in a fixed order: a
// first row with a single filled cell becomes the title, and only then are the next two rows tried
// as a two-level header, so one sheet can have both. Dropping columns is a separate step that
// shaping does not call. Both rendering functions end in the same row writer, which pads short
// rows to the widest one. No state is kept between calls.
std::size_t width_of(const Table& table) {
  std::size_t w = 0;
  for (const TableRow& r : table) w = std::max(w, r.size());
  return w;
}

bool is_empty_cell(const std::string& cell) { return trim_unicode(cell).empty(); }

std::size_t non_empty_count(const TableRow& row) {
  return static_cast<std::size_t>(std::count_if(
      row.begin(), row.end(), [](const std::string& c) { return !is_empty_cell(c); }));
}

void append_row(std::string& out, const TableRow& row, std::size_t width) {
  out.push_back('|');
  for (std::size_t j = 0; j < width; ++j) {
    out.push_back(' ');
    // A missing cell is written like an empty one, so the row {"c"} at width 2 becomes "| c |  |".
    if (j < row.size()) {
      const std::string& cell = row[j];
      if (cell.find('|') == std::string::npos) {
        out.append(cell);
      } else {
        // Going byte by byte works for UTF-8, where the byte of "|" never occurs inside a longer
        // sequence; "a|b" becomes "a\|b".
        for (char c : cell) {
          if (c == '|') out.push_back('\\');
          out.push_back(c);
        }
      }
    }
    out.append(" |");
  }
  out.push_back('\n');
}

}  // namespace

ShapedTable shape_sheet_table(Table table) {
  // No 64-bit sum can exceed this limit, so the other overload never returns nothing here and the
  // result can be dereferenced.
  return *shape_sheet_table(std::move(table), std::numeric_limits<std::uint64_t>::max());
}

std::optional<ShapedTable> shape_sheet_table(Table table, std::uint64_t max_header_bytes) {
  ShapedTable out;
  if (table.empty()) {
    out.rows = std::move(table);
    return out;
  }
  const std::size_t width = width_of(table);
  // In a one-column table every filled row has exactly one filled cell, so without the width test
  // its first row would be taken for a title.
  if (width > 1 && non_empty_count(table.front()) == 1) {
    for (const std::string& c : table.front()) {
      if (!is_empty_cell(c)) {
        out.title = std::string(trim_unicode(c));
        break;
      }
    }
    table.erase(table.begin());
  }
  // Two header rows need at least one row below them; the count is taken after a title row has
  // gone.
  if (table.size() >= 3) {
    const TableRow& first = table[0];
    const TableRow& second = table[1];
    std::size_t filled = 0, numeric = 0;
    for (const std::string& c : second) {
      const std::string_view t = trim_unicode(c);
      if (t.empty()) continue;
      ++filled;
      if (parse_float_text(t)) ++numeric;
    }
    // At least 30% numeric cells make the row data, computed in integers: 3 of 10 gives 30 >= 30,
    // while 2 of 7 gives 20 < 21. Blank cells do not count.
    const bool second_is_data = filled > 0 && numeric * 10 >= filled * 3;
    // The first row must hold an empty cell of its own; a row shorter than the table does not
    // count as having one.
    const bool first_has_empty_cell = std::any_of(first.begin(), first.end(), is_empty_cell);
    if (!second_is_data && first_has_empty_cell &&
        non_empty_count(second) > non_empty_count(first)) {
      // A group name is repeated over every column up to the next one, so the merged header can
      // be far larger than the two rows: it is measured before it is built.
      std::uint64_t header_bytes = 0;
      // This view points into the first row, so the table must stay unchanged while it is in use.
      std::string_view group_view;
      for (std::size_t j = 0; j < width; ++j) {
        if (j < first.size()) {
          const std::string_view top = trim_unicode(first[j]);
          if (!top.empty()) group_view = top;
        }
        const std::string_view bottom = j < second.size() ? trim_unicode(second[j]) : "";
        // Mirrors the cases of the building loop below, and the two must change together. "2023"
        // over "Q1" counts 4 + 1 + 2 = 7 bytes for "2023_Q1"; equal or one-sided texts count once.
        header_bytes += group_view.empty() || bottom.empty() || bottom == group_view
                            ? std::max(group_view.size(), bottom.size())
                            : group_view.size() + 1 + bottom.size();
        if (header_bytes > max_header_bytes) return std::nullopt;
      }
      TableRow header;
      header.reserve(width);
      std::string group;
      for (std::size_t j = 0; j < width; ++j) {
        if (j < first.size()) {
          const std::string_view top = trim_unicode(first[j]);
          if (!top.empty()) group = std::string(top);
        }
        const std::string bottom = j < second.size() ? std::string(trim_unicode(second[j])) : "";
        if (group.empty()) {
          header.push_back(bottom);
        } else if (bottom.empty()) {
          header.push_back(group);
        } else if (bottom == group) {
          header.push_back(bottom);
        } else {
          header.push_back(group + "_" + bottom);
        }
      }
      // `first` and `second` refer to rows of this table, so the header is built apart and neither
      // may be read from here on.
      table[0] = std::move(header);
      table.erase(table.begin() + 1);
    }
  }
  out.rows = std::move(table);
  return out;
}

Table drop_empty_columns(Table table) {
  // With a single row there is no data to show that a column is unused, so its blank cells stay.
  if (table.size() < 2) return table;
  const std::size_t width = width_of(table);
  std::vector<bool> keep(width, false);
  for (const TableRow& row : table) {
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (!keep[j] && !is_empty_cell(row[j])) keep[j] = true;
    }
  }
  if (std::all_of(keep.begin(), keep.end(), [](bool k) { return k; })) return table;
  for (TableRow& row : table) {
    TableRow kept;
    kept.reserve(row.size());
    for (std::size_t j = 0; j < row.size(); ++j) {
      // `j` is the column's original index, so short rows lose the same columns as long ones and
      // the remaining cells stay aligned.
      if (keep[j]) kept.push_back(std::move(row[j]));
    }
    row = std::move(kept);
  }
  return table;
}

std::string render_markdown_table(const Table& table) {
  std::string out;
  if (!table.empty()) append_markdown_table(out, table.front(), std::span(table).subspan(1));
  return out;
}

void append_markdown_table(std::string& out, const TableRow& header,
                           std::span<const TableRow> body) {
  std::size_t width = header.size();
  for (const TableRow& r : body) width = std::max(width, r.size());
  if (width == 0) return;
  const std::size_t start = out.size();
  append_row(out, header, width);
  out.push_back('|');
  for (std::size_t j = 0; j < width; ++j) out.append(" --- |");
  out.push_back('\n');
  for (const TableRow& r : body) append_row(out, r, width);
  // Each row ends in "|" and a line feed, so trimming removes just the last line feed. Starting at
  // `start` leaves the text the caller already had in `out` untouched.
  out.resize(start + trim_unicode_end(std::string_view(out).substr(start)).size());
}

}  // namespace lorvex::parser::office
