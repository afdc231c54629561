// Column types and table profiles: which kind of value each column of an extracted table holds,
// the rewrite of every cell into the canonical text of that kind, and the profile (counts,
// extremes, most frequent texts) stored as JSON beside the table.
//
// Summary rows never vote on a column's kind and never enter the profile's statistics, but their
// cells are normalised like the others. Nothing here fails: every column finds a kind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/table/cell_value.h"
#include "core/table/sheet_row.h"

namespace lorvex::table {

// A column's kind; `percent` and `scale` only mean something for numbers (false and 0 otherwise).
struct ColumnType {
  ColumnKind kind = ColumnKind::Empty;
  bool percent = false;
  std::uint32_t scale = 0;

  bool operator==(const ColumnType&) const = default;
};

struct ColumnProfile {
  std::string name;
  ColumnKind kind = ColumnKind::Empty;
  bool percent = false;
  std::uint32_t scale = 0;
  std::uint64_t non_null = 0;
  std::uint64_t nulls = 0;
  std::uint64_t distinct = 0;
  bool distinct_capped = false;
  std::string min;
  std::string max;
  std::optional<std::vector<std::pair<std::string, std::uint64_t>>> top_values;
};

struct TableProfile {
  std::string name;
  std::string caption;
  std::string heading_path;
  std::uint64_t row_count = 0;
  std::uint64_t summary_row_count = 0;
  std::vector<ColumnProfile> columns;
};

// Distinct texts counted per column before counting stops (then reported as this plus one).
inline constexpr std::size_t kProfileDistinctCap = 10000;
// A text column lists top values only with at most this many different texts ...
inline constexpr std::size_t kProfileTopValueColumnLimit = 50;
// ... and then at most this many of them.
inline constexpr std::size_t kProfileTopValueCount = 8;

// One type per column, decided from the trimmed, non-empty cells of the non-summary rows.
std::vector<ColumnType> decide_column_types(std::span<const SheetRow> rows,
                                            std::size_t column_count);

// Rewrites every cell of every row (summary rows included) into its column's canonical text.
void normalize_table_cells(std::span<SheetRow> rows, std::span<const ColumnType> types);

TableProfile build_table_profile(std::string_view name, std::string_view caption,
                                 std::string_view heading_path,
                                 std::span<const std::string> column_names,
                                 std::span<const ColumnType> types, std::span<const SheetRow> rows);

// The compact profile JSON stored beside the table (keys in their fixed order; parts a column's
// kind does not use are left out).
std::string table_profile_json(const TableProfile& profile);

}  // namespace lorvex::table
