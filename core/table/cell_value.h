// Table cell values: how one cell text is read as an empty cell, an exact number (with its
// percent flag), a date or a boolean, and the canonical texts the table engine stores after
// recognition. Also the two writers the spreadsheet reader uses to turn raw spreadsheet numbers
// and day serials into cell text.
//
// Everything here is a pure function of its arguments: no state, no locale. A recogniser that
// does not accept a text gives nothing; it never fails loudly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/table/decimal.h"

namespace lorvex::table {

// The value kind of a table column. The numbering is stored and compared elsewhere.
enum class ColumnKind : std::uint8_t { Number = 0, Date = 1, Bool = 2, Text = 3, Empty = 4 };

// "number", "date", "bool", "text" or "empty".
std::string_view column_kind_name(ColumnKind kind);

// A cell read as a number: the value exactly as written (12.5% gives 12.5 with `percent` set)
// with its scale equal to the number of fraction digits written.
struct CellNumber {
  Decimal value;
  bool percent = false;
};

// True when the text, trimmed of Unicode white space, is empty or one of the empty-cell literals
// ("-", "N/A", "#DIV/0!", ...), compared byte for byte.
bool is_empty_cell_text(std::string_view text);

// Reads one (already trimmed) cell text as an exact number: an optional sign or accounting
// parentheses, an optional currency prefix, digits with optional comma groups of three, an
// optional fraction and an optional trailing "%"; at most 28 digits.
std::optional<CellNumber> parse_cell_decimal(std::string_view text);

// "TRUE" or "FALSE" for a boolean cell (true/false in any ASCII case, blanks around allowed).
std::optional<std::string> normalize_bool_text(std::string_view text);

// The canonical date text (YYYY-MM-DD or YYYY-MM-DD HH:MM:SS) of a date cell. The calendar is not
// checked.
std::optional<std::string> normalize_date_text(std::string_view text);

// The canonical number text: no sign for zero, no trailing fraction zeros.
std::string format_decimal_plain(const Decimal& value);

// The value with exactly `scale` fraction digits (rounded half away from zero when it has more).
// `scale` must be at most 28.
std::string format_decimal_at_scale(const Decimal& value, std::uint32_t scale);

// The exact plain decimal text of x x 10^shift for a finite x, from the shortest round-trip digits
// of x cut to 15 significant digits. Never an exponent, a trailing point or trailing zeros.
std::string format_table_number(double x, std::int32_t shift);

// The YYYY-MM-DD text of a spreadsheet day serial in the 1900 or the 1904 date system (the 1900
// system's serial 60 is its phantom leap day "1900-02-29").
std::string format_excel_serial_date(std::int64_t serial, bool date1904);

}  // namespace lorvex::table
