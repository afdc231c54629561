// Sheet rows: the pipe tables of one document's Markdown as structured tables: name, caption,
// heading path, unique column names, normalised rows with row numbers and summary flags, column
// types and profile. Sheets that the spreadsheet reader wrote in chunks of 100 rows (each chunk
// under a "<sheet> (第 a-b 行)" heading, repeating the header row) are joined back into one
// table. Tables from other sources (Word, PDF, Markdown) are read the same way, without the sheet
// conventions.
//
// Extraction never fails: blocks that are not well-formed tables, and tables without data rows,
// are left out. It keeps no state between calls; any thread may call it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/table/column_profile.h"
#include "core/table/sheet_row.h"

namespace lorvex::table {

struct ExtractedTable {
  std::string name;                  // the sheet or section name
  std::string caption;               // the table title, or empty
  std::string heading_path;          // enclosing heading titles joined with " > "
  std::vector<std::string> columns;  // unique: repeated header texts get "#2", "#3", ...
  std::vector<ColumnType> column_types;
  std::vector<SheetRow> rows;
  TableProfile profile;
  std::uint64_t ordinal = 0;     // position among the returned tables
  std::uint64_t start_byte = 0;  // start of the header line
  std::uint64_t end_byte = 0;    // end of the last table block joined into this table
};

// Row labels that mark a total or subtotal row (compared without white space, ASCII lower-cased).
inline constexpr std::string_view kSummaryWords[] = {
    "sum", "total", "subtotal", "grandtotal", "合计", "总计", "小计", "总和", "共计", "累计",
};

// The tables of a (newline-normalised) Markdown text, in the order they start.
std::vector<ExtractedTable> extract_sheet_rows(std::string_view markdown);

// Rows as compact JSON: [[row_number, 1 or 0, [cell, ...]], ...].
std::string encode_row_tuples(std::span<const SheetRow> rows);

// The rows of a parsed row-tuple array; nothing when any element is malformed (no partial list).
std::optional<std::vector<SheetRow>> decode_row_tuples(const nlohmann::json& tuples);

}  // namespace lorvex::table
