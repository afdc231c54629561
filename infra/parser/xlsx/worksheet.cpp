// Worksheet reading. Invariants: only non-empty formatted values are stored; a later cell at the
// same position replaces an earlier one unless its value is empty; every stored position is
// inside the worksheet limits; the grid is allocated only after its size has passed the limit.
//
// Cells are kept in one list keyed by (row, column), appended in document order. Sheets are
// written in reading order almost always, so the list is sorted as it grows and a repeated
// position replaces the last entry in place; when a cell comes out of order the list is sorted
// once after the walk (stably, so the latest of equal positions wins), which places it exactly as
// an ordered map would. Memory follows the non-empty cells, never the sheet's dimension. Merged
// ranges are kept as runs of rows per column while they are read, and their copies are made once
// at the end, in one list beside the stored cells; the two lists are walked together into the
// grid.
//
// Elements without a usable reference are placed where they cannot overwrite anything: a row
// without a readable "r" is the row after the current one, a cell without "r" is the column after
// the last cell placed in its row (column A for the first).
#include "infra/parser/xlsx/worksheet.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "infra/parser/office/office_text.h"
#include "infra/parser/office/xml_events.h"

namespace lorvex::parser::xlsx {
namespace {

using office::XmlElement;
using office::XmlEvent;
using office::XmlEventKind;

ParseRejection limit_rejection(std::uint64_t column, std::uint64_t row) {
  return ParseRejection::resource_limit(
      "xlsx", fmt::format("cell beyond the worksheet limit of {} columns and {} rows (column {}, "
                          "row {})",
                          kMaxColumns, kMaxRows, column, row));
}

// Takes `bytes` more from the budget; false (and nothing taken) when that passes the limit.
bool take_text(CellTextBudget& budget, std::uint64_t bytes) {
  if (bytes > kMaxCellTextBytes - budget.used) return false;
  budget.used += bytes;
  return true;
}

// Positions as one ordered key: columns stay below kMaxColumns, rows at or below kMaxRows.
std::uint64_t cell_key(std::uint64_t row, std::uint64_t column) {
  return row * kMaxColumns + column;
}
std::uint64_t key_row(std::uint64_t key) { return key / kMaxColumns; }
std::uint64_t key_column(std::uint64_t key) { return key % kMaxColumns; }

struct StoredCell {
  std::uint64_t key = 0;
  std::string text;
};

// An attribute's value with references resolved, as `attribute_value` reads it, without copying
// when it holds no reference; `scratch` keeps a resolved value alive.
std::optional<std::string_view> attribute_text(const XmlElement& element, std::string_view local,
                                               std::string& scratch) {
  const auto raw = element.raw_attribute(local);
  if (!raw || raw->find('&') == std::string_view::npos) return raw;
  scratch.clear();
  if (!office::append_resolved_xml_references(scratch, *raw)) return std::nullopt;
  return std::string_view(scratch);
}

// Sorts by position and keeps the last of each run of equal positions.
void sort_cells(std::vector<StoredCell>& cells) {
  std::stable_sort(cells.begin(), cells.end(),
                   [](const StoredCell& a, const StoredCell& b) { return a.key < b.key; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i + 1 < cells.size() && cells[i + 1].key == cells[i].key) continue;
    if (out != i) cells[out] = std::move(cells[i]);
    ++out;
  }
  cells.resize(out);
}

}  // namespace

ParseRejection cell_text_limit_rejection() {
  return ParseRejection::resource_limit(
      "xlsx", fmt::format("cell text expands past {} bytes", kMaxCellTextBytes));
}

std::expected<Worksheet, ParseRejection> read_worksheet(
    std::string_view sheet_xml, const std::vector<std::string>& shared_strings,
    const std::vector<CellFormatKind>& format_kinds, bool date1904) {
  CellTextBudget budget;
  return read_worksheet(sheet_xml, shared_strings, format_kinds, date1904, budget);
}

std::expected<Worksheet, ParseRejection> read_worksheet(
    std::string_view sheet_xml, const std::vector<std::string>& shared_strings,
    const std::vector<CellFormatKind>& format_kinds, bool date1904, CellTextBudget& budget) {
  std::vector<StoredCell> cells;
  bool in_order = true;  // keys strictly ascending so far
  std::vector<MergedRange> merges;
  std::vector<std::uint64_t> hidden_rows;
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  bool placed_in_row = false;
  std::string collected;
  std::string scratch;
  std::string type_scratch;
  std::optional<std::string_view> cell_type;
  CellFormatKind cell_kind = CellFormatKind::General;
  bool in_value = false, in_text = false, in_cell = false;
  std::optional<ParseRejection> rejection;

  auto store = [&](std::uint64_t key, std::string&& value) {
    if (!cells.empty()) {
      const std::uint64_t last = cells.back().key;
      if (key == last) {
        cells.back().text = std::move(value);
        return;
      }
      if (key < last) in_order = false;
    }
    cells.push_back(StoredCell{key, std::move(value)});
  };

  office::XmlEventReader reader(sheet_xml, {});
  reader.walk([&](const XmlEvent& ev) {
    if (ev.kind == XmlEventKind::Text) {
      // A text whose references do not resolve adds nothing.
      if (in_value || in_text) office::append_resolved_xml_references(collected, ev.text);
      return true;
    }
    const std::string_view name = ev.element.local_name();
    const bool opens = ev.kind == XmlEventKind::Start || ev.kind == XmlEventKind::Empty;
    if (name.size() == 1) {
      const bool starts = ev.kind == XmlEventKind::Start;
      const bool ends = ev.kind == XmlEventKind::End;
      switch (name.front()) {
        case 'c':
          if (starts) {
            collected.clear();
            if (const auto r = attribute_text(ev.element, "r", scratch)) {
              column = office::column_index(*r);
            } else if (placed_in_row) {
              column = column + 1;
            } else {
              column = 0;
            }
            if (column >= kMaxColumns) {
              rejection = limit_rejection(column + 1, row);
              return false;
            }
            placed_in_row = true;
            cell_type = attribute_text(ev.element, "t", type_scratch);
            cell_kind = CellFormatKind::General;
            if (const auto s = attribute_text(ev.element, "s", scratch)) {
              if (const auto index = office::parse_unsigned_u64(*s);
                  index && *index < format_kinds.size()) {
                cell_kind = format_kinds[static_cast<std::size_t>(*index)];
              }
            }
            in_value = in_text = false;
            in_cell = true;
          } else if (ends) {
            if (in_cell) {
              std::string value =
                  format_cell_value(collected, cell_type, cell_kind, shared_strings, date1904);
              if (!value.empty()) {
                // A value that replaces another at the same position still counts: the budget
                // bounds the work of copying as well as what is kept.
                if (!take_text(budget, value.size())) {
                  rejection = cell_text_limit_rejection();
                  return false;
                }
                store(cell_key(row, column), std::move(value));
              }
            }
            in_cell = false;
          }
          break;
        case 'v':
          if (starts) in_value = true;
          if (ends) in_value = false;
          break;
        case 't':
          if (starts) in_text = true;
          if (ends) in_text = false;
          break;
        default:
          break;
      }
      return true;
    }
    if (opens && name == "row") {
      const auto r = attribute_text(ev.element, "r", scratch);
      const auto number = r ? office::parse_unsigned_u64(*r) : std::nullopt;
      const std::uint64_t next = number ? *number : row + 1;
      if (next > kMaxRows) {
        rejection = limit_rejection(1, next);
        return false;
      }
      row = next;
      placed_in_row = false;
      const auto hidden = attribute_text(ev.element, "hidden", scratch);
      if (hidden == "1" || hidden == "true") hidden_rows.push_back(row);
    } else if (opens && name == "mergeCell") {
      const auto ref = ev.element.attribute_value("ref");
      if (!ref) return true;
      const std::size_t colon = ref->find(':');
      if (colon == std::string::npos) return true;
      std::string_view second = std::string_view(*ref).substr(colon + 1);
      second = second.substr(0, second.find(':'));
      const auto a = office::parse_cell_reference(std::string_view(*ref).substr(0, colon));
      const auto b = office::parse_cell_reference(second);
      if (!a || !b) return true;
      MergedRange m{std::min(a->first, b->first), std::min(a->second, b->second),
                    std::max(a->first, b->first), std::max(a->second, b->second)};
      if (m.last_column >= kMaxColumns || m.last_row > kMaxRows) {
        rejection = limit_rejection(m.last_column + 1, m.last_row);
        return false;
      }
      merges.push_back(m);
    }
    return true;
  });
  if (rejection) return std::unexpected(std::move(*rejection));
  if (!in_order) sort_cells(cells);

  // Values copied down merged ranges. A slot keeps a value stored there unless it is blank; any
  // other slot takes the copy of the first range, in the order read, that covers it with a
  // non-blank value, and a range's value is read with the copies of the ranges before it, so
  // ranges chain. Copies are held as runs of rows per column until the end, not one by one.
  const auto stored_at = [&](std::uint64_t key) -> StoredCell* {
    const auto it =
        std::lower_bound(cells.begin(), cells.end(), key,
                         [](const StoredCell& c, std::uint64_t k) { return c.key < k; });
    return it != cells.end() && it->key == key ? &*it : nullptr;
  };
  struct FillRun {
    std::uint64_t last_row = 0;
    std::size_t text = 0;  // into fill_texts
  };
  std::map<std::uint64_t, std::map<std::uint64_t, FillRun>> runs;  // column -> first row -> run
  std::vector<std::string> fill_texts;
  const auto copy_at = [&](std::uint64_t row, std::uint64_t column) -> const std::string* {
    const auto col = runs.find(column);
    if (col == runs.end()) return nullptr;
    auto it = col->second.upper_bound(row);
    if (it == col->second.begin()) return nullptr;
    --it;
    return it->second.last_row >= row ? &fill_texts[it->second.text] : nullptr;
  };
  const auto value_at = [&](std::uint64_t row, std::uint64_t column) -> const std::string* {
    const StoredCell* cell = stored_at(cell_key(row, column));
    if (cell != nullptr && !office::trim_unicode(cell->text).empty()) return &cell->text;
    if (const std::string* copy = copy_at(row, column)) return copy;
    return cell != nullptr ? &cell->text : nullptr;
  };
  std::uint64_t filled = 0;
  for (const MergedRange& m : merges) {
    if (m.last_row <= m.first_row) continue;
    filled += m.last_row - m.first_row;
    if (filled > kMaxMergeFillRows) {
      return std::unexpected(ParseRejection::resource_limit(
          "xlsx", fmt::format("merged cells expand past {} cells", kMaxMergeFillRows)));
    }
    const std::string* first = value_at(m.first_row, m.first_column);
    if (first == nullptr || office::trim_unicode(*first).empty()) continue;
    const std::size_t length = first->size();
    // Every row of the range may receive a copy; the whole range is charged before any is made.
    if (m.last_row - m.first_row > kMaxCellTextBytes / length ||
        !take_text(budget, (m.last_row - m.first_row) * length)) {
      return std::unexpected(cell_text_limit_rejection());
    }
    fill_texts.push_back(*first);
    // The rows of the range that no earlier run covers become runs of this range.
    auto& column_runs = runs[m.first_column];
    std::uint64_t row = m.first_row + 1;
    while (row <= m.last_row) {
      auto next = column_runs.upper_bound(row);
      if (next != column_runs.begin()) {
        const auto before = std::prev(next);
        if (before->second.last_row >= row) {
          row = before->second.last_row + 1;
          continue;
        }
      }
      const std::uint64_t stop =
          next != column_runs.end() && next->first <= m.last_row ? next->first - 1 : m.last_row;
      column_runs.emplace(row, FillRun{stop, fill_texts.size() - 1});
      row = stop + 1;
    }
  }
  // The copies, in position order: blank stored values are replaced where they stand.
  std::vector<StoredCell> copies;
  for (const auto& [column, column_runs] : runs) {
    for (const auto& [first_row, run] : column_runs) {
      for (std::uint64_t row = first_row; row <= run.last_row; ++row) {
        const std::uint64_t key = cell_key(row, column);
        if (StoredCell* cell = stored_at(key)) {
          if (office::trim_unicode(cell->text).empty()) cell->text = fill_texts[run.text];
        } else {
          copies.push_back(StoredCell{key, fill_texts[run.text]});
        }
      }
    }
  }
  runs.clear();
  fill_texts.clear();
  std::sort(copies.begin(), copies.end(),
            [](const StoredCell& a, const StoredCell& b) { return a.key < b.key; });

  std::sort(hidden_rows.begin(), hidden_rows.end());
  hidden_rows.erase(std::unique(hidden_rows.begin(), hidden_rows.end()), hidden_rows.end());
  const auto hidden = [&](std::uint64_t key) {
    return !hidden_rows.empty() &&
           std::binary_search(hidden_rows.begin(), hidden_rows.end(), key_row(key));
  };
  // Stored values and copies never share a position: both walked together in position order.
  const auto for_each_kept = [&](auto&& visit) {
    std::size_t i = 0, j = 0;
    while (i < cells.size() || j < copies.size()) {
      StoredCell& c = j == copies.size() || (i < cells.size() && cells[i].key < copies[j].key)
                          ? cells[i++]
                          : copies[j++];
      if (!hidden(c.key)) visit(c);
    }
  };

  std::uint64_t width = 1;
  std::uint64_t height = 0;
  std::optional<std::uint64_t> last_row;
  for_each_kept([&](const StoredCell& c) {
    width = std::max(width, key_column(c.key) + 1);
    if (last_row != key_row(c.key)) ++height;
    last_row = key_row(c.key);
  });
  if (height != 0 && (width > kMaxGridCells / height || height * width > kMaxGridCells)) {
    return std::unexpected(ParseRejection::resource_limit(
        "xlsx", fmt::format("sheet expands past {} cells", kMaxGridCells)));
  }
  Worksheet sheet;
  sheet.hidden_rows = hidden_rows.size();
  sheet.grid.reserve(static_cast<std::size_t>(height));
  last_row.reset();
  for_each_kept([&](StoredCell& c) {
    if (last_row != key_row(c.key)) {
      sheet.grid.emplace_back(static_cast<std::size_t>(width));
      last_row = key_row(c.key);
    }
    sheet.grid.back()[static_cast<std::size_t>(key_column(c.key))] = std::move(c.text);
  });
  return sheet;
}

}  // namespace lorvex::parser::xlsx
