// Worksheet reading. Invariants: only non-empty formatted values are stored; a later cell at the
// same position replaces an earlier one unless its value is empty; every stored position is
// inside the worksheet limits; the grid is allocated only after its size has passed the limit.
//
// Elements without a usable reference are placed where they cannot overwrite anything: a row
// without a readable "r" is the row after the current one, a cell without "r" is the column after
// the last cell placed in its row (column A for the first).
#include "infra/parser/xlsx/worksheet.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "infra/parser/office/office_text.h"
#include "infra/parser/office/xml_events.h"

namespace lorvex::parser::xlsx {
namespace {

using office::XmlEvent;
using office::XmlEventKind;

ParseRejection limit_rejection(std::uint64_t column, std::uint64_t row) {
  return ParseRejection::resource_limit(
      "xlsx", fmt::format("cell beyond the worksheet limit of {} columns and {} rows (column {}, "
                          "row {})",
                          kMaxColumns, kMaxRows, column, row));
}

}  // namespace

std::expected<Worksheet, ParseRejection> read_worksheet(
    std::string_view sheet_xml, const std::vector<std::string>& shared_strings,
    const std::vector<CellFormatKind>& format_kinds, bool date1904) {
  std::map<std::uint64_t, std::map<std::uint64_t, std::string>> cells;
  std::vector<MergedRange> merges;
  std::set<std::uint64_t> hidden_rows;
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  bool placed_in_row = false;
  std::string collected;
  std::optional<std::string> cell_type;
  CellFormatKind cell_kind = CellFormatKind::General;
  bool in_value = false, in_text = false, in_cell = false;
  std::optional<ParseRejection> rejection;

  office::XmlEventReader reader(sheet_xml, {});
  reader.walk([&](const XmlEvent& ev) {
    if (ev.kind == XmlEventKind::Text) {
      if (in_value || in_text) {
        if (auto resolved = office::resolve_xml_references(ev.text)) collected += *resolved;
      }
      return true;
    }
    const std::string_view name = ev.element.local_name();
    const bool opens = ev.kind == XmlEventKind::Start || ev.kind == XmlEventKind::Empty;
    if (opens && name == "row") {
      const auto r = ev.element.attribute_value("r");
      const auto number = r ? office::parse_unsigned_u64(*r) : std::nullopt;
      const std::uint64_t next = number ? *number : row + 1;
      if (next > kMaxRows) {
        rejection = limit_rejection(1, next);
        return false;
      }
      row = next;
      placed_in_row = false;
      const auto hidden = ev.element.attribute_value("hidden");
      if (hidden == "1" || hidden == "true") hidden_rows.insert(row);
    } else if (ev.kind == XmlEventKind::Start && name == "c") {
      collected.clear();
      if (const auto r = ev.element.attribute_value("r")) {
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
      cell_type = ev.element.attribute_value("t");
      cell_kind = CellFormatKind::General;
      if (const auto s = ev.element.attribute_value("s")) {
        if (const auto index = office::parse_unsigned_u64(*s);
            index && *index < format_kinds.size()) {
          cell_kind = format_kinds[static_cast<std::size_t>(*index)];
        }
      }
      in_value = in_text = false;
      in_cell = true;
    } else if (ev.kind == XmlEventKind::Start && name == "v") {
      in_value = true;
    } else if (ev.kind == XmlEventKind::Start && name == "t") {
      in_text = true;
    } else if (ev.kind == XmlEventKind::End && name == "v") {
      in_value = false;
    } else if (ev.kind == XmlEventKind::End && name == "t") {
      in_text = false;
    } else if (ev.kind == XmlEventKind::End && name == "c") {
      if (in_cell) {
        std::string value =
            format_cell_value(collected, cell_type, cell_kind, shared_strings, date1904);
        if (!value.empty()) cells[row][column] = std::move(value);
      }
      in_cell = false;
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

  std::uint64_t filled = 0;
  for (const MergedRange& m : merges) {
    if (m.last_row <= m.first_row) continue;
    filled += m.last_row - m.first_row;
    if (filled > kMaxMergeFillRows) {
      return std::unexpected(ParseRejection::resource_limit(
          "xlsx", fmt::format("merged cells expand past {} cells", kMaxMergeFillRows)));
    }
    const auto row_it = cells.find(m.first_row);
    if (row_it == cells.end()) continue;
    const auto cell_it = row_it->second.find(m.first_column);
    if (cell_it == row_it->second.end() || office::trim_unicode(cell_it->second).empty()) continue;
    const std::string text = cell_it->second;
    for (std::uint64_t r = m.first_row + 1; r <= m.last_row; ++r) {
      std::string& slot = cells[r][m.first_column];
      if (office::trim_unicode(slot).empty()) slot = text;
    }
  }

  for (std::uint64_t r : hidden_rows) cells.erase(r);

  std::uint64_t width = 1;
  for (const auto& [r, row_cells] : cells) {
    if (!row_cells.empty()) width = std::max(width, row_cells.rbegin()->first + 1);
  }
  const std::uint64_t height = cells.size();
  if (height != 0 && (width > kMaxGridCells / height || height * width > kMaxGridCells)) {
    return std::unexpected(ParseRejection::resource_limit(
        "xlsx", fmt::format("sheet expands past {} cells", kMaxGridCells)));
  }
  Worksheet sheet;
  sheet.hidden_rows = hidden_rows.size();
  sheet.grid.reserve(static_cast<std::size_t>(height));
  for (auto& [r, row_cells] : cells) {
    std::vector<std::string> out(static_cast<std::size_t>(width));
    for (auto& [c, text] : row_cells) out[static_cast<std::size_t>(c)] = std::move(text);
    sheet.grid.push_back(std::move(out));
  }
  return sheet;
}

}  // namespace lorvex::parser::xlsx
