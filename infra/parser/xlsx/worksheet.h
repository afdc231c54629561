// One worksheet part as a rectangular grid of cell texts.
//
// Cells are placed by reference into ordered maps, so memory follows the non-empty cells, not the
// sheet's dimension; merged ranges copy their first cell down their first column; hidden rows are
// dropped; empty rows and columns between values leave no trace in the grid. Three limits keep a
// hostile sheet bounded: cell positions inside XFD1048576, at most 1,000,000 rows filled by merged
// ranges, and at most 10,000,000 grid cells, each tested before the work it guards. A fourth bounds
// the text: shared strings are copied into every cell that names them and merged ranges copy a
// value down, so the bytes of cell text stored across a workbook's sheets are counted against one
// `CellTextBudget`, tested before each value or copy is stored.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "infra/parser/parsed_document.h"
#include "infra/parser/xlsx/cell_format.h"

namespace lorvex::parser::xlsx {

inline constexpr std::uint64_t kMaxColumns = 16'384;
inline constexpr std::uint64_t kMaxRows = 1'048'576;
inline constexpr std::uint64_t kMaxMergeFillRows = 1'000'000;
inline constexpr std::uint64_t kMaxGridCells = 10'000'000;

// The most bytes of cell text one workbook may hold once shared strings and merged values are
// copied into their cells: the input limit of the parse dispatch, so a package of a few
// kilobytes cannot expand into gigabytes.
inline constexpr std::uint64_t kMaxCellTextBytes = 67'108'864;

// The cell text stored so far by the sheets of one workbook.
struct CellTextBudget {
  std::uint64_t used = 0;
};
// "cell text expands past {limit} bytes", a resource limit of kind "xlsx".
ParseRejection cell_text_limit_rejection();

struct MergedRange {
  std::uint64_t first_column = 0;
  std::uint64_t first_row = 0;
  std::uint64_t last_column = 0;
  std::uint64_t last_row = 0;
};

struct Worksheet {
  std::vector<std::vector<std::string>> grid;  // rows in row order, all of one width
  std::uint64_t hidden_rows = 0;               // distinct row numbers marked hidden
};

// Stores the sheet's values against `budget`; a sheet that would take it past kMaxCellTextBytes
// is refused with "cell text expands past {limit} bytes".
std::expected<Worksheet, ParseRejection> read_worksheet(
    std::string_view sheet_xml, const std::vector<std::string>& shared_strings,
    const std::vector<CellFormatKind>& format_kinds, bool date1904, CellTextBudget& budget);
// The same for a sheet read on its own, with a fresh budget.
std::expected<Worksheet, ParseRejection> read_worksheet(
    std::string_view sheet_xml, const std::vector<std::string>& shared_strings,
    const std::vector<CellFormatKind>& format_kinds, bool date1904);

}  // namespace lorvex::parser::xlsx
