// Number format classes and cell value writing. Invariants: the style list is positional (the
// n-th "xf" of "cellXfs" is style index n; "cellStyleXfs" never counts); built-in ids keep their
// fixed class even when a workbook redefines their code; a number is parsed once into a double
// whose shortest round-trip digits are the text's own digits for up to 15 significant digits, so
// what the sheet stores is what is written.
#include "infra/parser/xlsx/cell_format.h"

#include <cmath>
#include <map>

#include "core/table/cell_value.h"
#include "infra/parser/office/office_text.h"

namespace lorvex::parser::xlsx {

using office::XmlEvent;
using office::XmlEventKind;
using office::XmlEventReader;

// Matches on local names, so a prefixed "x:workbookPr" counts too. The comparison is
// case-sensitive: "TRUE" leaves the 1900 system in force, as do a missing attribute and a missing
// element.
bool workbook_uses_1904(std::string_view workbook_xml) {
  XmlEventReader reader(workbook_xml, {});
  bool result = false;
  reader.walk([&](const XmlEvent& ev) {
    if ((ev.kind == XmlEventKind::Start || ev.kind == XmlEventKind::Empty) &&
        ev.element.local_name() == "workbookPr") {
      const auto flag = ev.element.attribute_value("date1904");
      result = flag == "1" || flag == "true";
      // Ending the walk here lets the first workbookPr decide; a later one is not looked at.
      return false;
    }
    return true;
  });
  return result;
}

std::optional<CellFormatKind> builtin_format_kind(std::uint32_t id) {
  switch (id) {
    case 9:
    case 10:
      return CellFormatKind::Percent;
    case 14:
    case 15:
    case 16:
    case 17:
    case 27:
    case 28:
    case 29:
    case 30:
    case 31:
    case 36:
    case 50:
    case 51:
    case 52:
    case 53:
    case 54:
    case 57:
    case 58:
      return CellFormatKind::Date;
    case 18:
    case 19:
    case 20:
    case 21:
    case 32:
    case 33:
    case 34:
    case 35:
    case 45:
    case 46:
    case 47:
    case 55:
    case 56:
      return CellFormatKind::Time;
    case 22:
      return CellFormatKind::DateTime;
    case 49:
      return CellFormatKind::Text;
    default:
      break;
  }
  // An id below 164 without a case above is General whatever code the workbook gives it, so 100
  // with "yyyy-mm-dd" stays General. Ids from 164 up return nothing, which sends the caller to the
  // custom codes.
  if (id < 164) return CellFormatKind::General;
  return std::nullopt;
}

// Drops quoted text, escaped characters and bracketed sections first, because their letters are
// not date or time fields, then looks for such letters in the rest. A code of #,##0 followed by
// the quoted text " days" is reduced to #,##0 and is General, although "days" holds d, y and s.
CellFormatKind classify_format_code(std::string_view code) {
  std::string stripped;
  bool bracket_time = false;
  for (std::size_t i = 0; i < code.size();) {
    const char c = code[i];
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      i = close == std::string_view::npos ? code.size() : close + 1;
    } else if (c == '\\') {
      // Skips the backslash and the character it escapes. A trailing backslash moves i one past
      // the end, where the loop condition still stops it.
      i += 2;
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      const std::string_view inside =
          code.substr(i + 1, (close == std::string_view::npos ? code.size() : close) - i - 1);
      // A bracket counts as time when it holds nothing but h, m or s, as in "[h]" or "[ss]";
      // "[Red]" and "[$-409]" are dropped without effect.
      if (!inside.empty() && inside.find_first_not_of("hmsHMS") == std::string_view::npos) {
        bracket_time = true;
      }
      i = close == std::string_view::npos ? code.size() : close + 1;
    } else {
      stripped.push_back(c);
      ++i;
    }
  }
  if (stripped == "@") return CellFormatKind::Text;
  for (char& c : stripped) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](char ch) { return stripped.find(ch) != std::string::npos; };
  if (has('%')) return CellFormatKind::Percent;
  const bool time = bracket_time || has('h') || has('s');
  const bool date = has('d') || has('y');
  if (date && time) return CellFormatKind::DateTime;
  if (date) return CellFormatKind::Date;
  if (time) return CellFormatKind::Time;
  // An m can mean month or minute. With h, s, d and y ruled out by now it is read as a month:
  // "mmm" is Date, while "mm:ss" has already returned Time.
  return has('m') ? CellFormatKind::Date : CellFormatKind::General;
}

// Ids are collected during the walk and resolved after it, so a numFmt may stand before or after
// cellXfs. When an id is defined twice, the last code wins.
std::vector<CellFormatKind> cell_format_kinds_of(std::string_view styles_xml) {
  std::vector<std::uint32_t> ids;
  std::map<std::uint32_t, std::string> custom;
  bool in_cell_formats = false;
  XmlEventReader reader(styles_xml, {});
  reader.walk([&](const XmlEvent& ev) {
    const std::string_view name =
        ev.kind == XmlEventKind::Text ? std::string_view{} : ev.element.local_name();
    if (ev.kind == XmlEventKind::Start && name == "cellXfs") {
      in_cell_formats = true;
    } else if (ev.kind == XmlEventKind::End && name == "cellXfs") {
      in_cell_formats = false;
    } else if (ev.kind == XmlEventKind::Start || ev.kind == XmlEventKind::Empty) {
      if (name == "xf" && in_cell_formats) {
        const auto raw = ev.element.attribute_value("numFmtId");
        // A missing or unreadable id becomes 0, which is General. The entry is still pushed,
        // because dropping it would shift the style index of every later xf.
        ids.push_back(raw ? office::parse_unsigned_u32(*raw).value_or(0) : 0);
      } else if (name == "numFmt") {
        const auto raw = ev.element.attribute_value("numFmtId");
        const auto id = raw ? office::parse_unsigned_u32(*raw) : std::nullopt;
        auto code = ev.element.attribute_value("formatCode");
        if (id && code) custom[*id] = std::move(*code);
      }
    }
    return true;
  });
  std::vector<CellFormatKind> kinds;
  kinds.reserve(ids.size());
  for (std::uint32_t id : ids) {
    if (auto builtin = builtin_format_kind(id)) {
      kinds.push_back(*builtin);
    } else if (auto it = custom.find(id); it != custom.end()) {
      kinds.push_back(classify_format_code(it->second));
    } else {
      kinds.push_back(CellFormatKind::General);
    }
  }
  return kinds;
}

std::expected<std::vector<CellFormatKind>, ParseRejection> read_cell_format_kinds(
    const office::ZipArchive& archive, office::ZipBudget& budget) {
  auto entry = archive.open_entry_by_name("xl/styles.xml");
  // An empty list is not a failure: read_worksheet falls back to General for a style index past
  // its end.
  if (!entry) return std::vector<CellFormatKind>{};
  auto text = office::read_zip_entry_text(*entry, budget, "xlsx");
  if (!text) return std::unexpected(std::move(text.error()));
  return cell_format_kinds_of(*text);
}

namespace {

// "hh:mm:ss" of a second count below one day.
std::string time_text(std::int64_t seconds) {
  const auto two = [](std::int64_t v, char* at) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  // Starts as eight colons, so writing digit pairs at 0, 3 and 6 leaves the separators in place:
  // 45296 becomes "12:34:56".
  std::string out(8, ':');
  two(seconds / 3600, out.data());
  two((seconds / 60) % 60, out.data() + 3);
  two(seconds % 60, out.data() + 6);
  return out;
}

// Expects a finite x, which format_cell_value has checked. The whole part is the day serial and
// the fraction the time of day.
std::string date_value(double x, CellFormatKind kind, bool date1904) {
  if (x < 0) return table::format_table_number(x, 0);
  const std::int64_t max_serial = date1904 ? kMaxDateSerial1904 : kMaxDateSerial1900;
  const double floor_x = std::floor(x);
  // Serials past the largest date are plain numbers; comparing in double first keeps the integer
  // conversion below in range for any finite input.
  const bool past_dates = floor_x > static_cast<double>(max_serial);
  if ((kind == CellFormatKind::Date || kind == CellFormatKind::DateTime) && past_dates) {
    return table::format_table_number(x, 0);
  }
  // Past the last date only Time gets here, and it does not use the day, so 0 avoids converting an
  // oversized double.
  const std::int64_t day = past_dates ? 0 : static_cast<std::int64_t>(floor_x);
  // Date returns before any rounding, so 45000.9999999 stays on 2023-03-15 while DateTime moves to
  // the next midnight.
  if (kind == CellFormatKind::Date) return table::format_excel_serial_date(day, date1904);
  std::int64_t seconds = static_cast<std::int64_t>(std::round((x - floor_x) * 86400.0));
  std::int64_t carry = 0;
  // A fraction of 0.9999999 is 86399.99 seconds and rounds to 86400, which is no longer a time of
  // that day. It becomes 00:00:00 with a day carried; Time drops the carry.
  if (seconds >= 86400) {
    carry = 1;
    seconds -= 86400;
  }
  if (kind == CellFormatKind::DateTime) {
    // The carry can pass the last date even though floor_x did not: 2958465.9999999 would land on
    // 2958466, so the plain number is written.
    if (day + carry > max_serial) return table::format_table_number(x, 0);
    return table::format_excel_serial_date(day + carry, date1904) + " " + time_text(seconds);
  }
  return time_text(seconds);
}

}  // namespace

// The type attribute decides first; the format class matters only for numbers, so a shared string
// in a date-formatted cell stays a string.
std::string format_cell_value(std::string_view collected, std::optional<std::string_view> type,
                              CellFormatKind kind, const std::vector<std::string>& shared_strings,
                              bool date1904) {
  const std::string_view t = office::trim_unicode(collected);
  enum class Type { Shared, Boolean, Number, Error, Text };
  Type cell_type = Type::Number;
  if (type) {
    if (*type == "s") {
      cell_type = Type::Shared;
    } else if (*type == "b") {
      cell_type = Type::Boolean;
    } else if (*type == "n") {
      cell_type = Type::Number;
    } else if (*type == "e") {
      cell_type = Type::Error;
    } else {
      // Any other type, such as "str" or "inlineStr", is text and is not parsed, which keeps the
      // zeros of "00123".
      cell_type = Type::Text;
    }
  }
  switch (cell_type) {
    case Type::Shared: {
      const auto index = office::parse_unsigned_u64(t);
      if (index && *index < shared_strings.size()) {
        return std::string(office::trim_unicode(shared_strings[static_cast<std::size_t>(*index)]));
      }
      return std::string(t);
    }
    case Type::Text:
    case Type::Error:
      return std::string(t);
    case Type::Boolean:
      if (t == "0") return "FALSE";
      if (t == "1") return "TRUE";
      return std::string(t);
    case Type::Number:
      break;
  }
  const auto x = office::parse_float_text(t);
  if (!x || !std::isfinite(*x)) return std::string(t);
  switch (kind) {
    case CellFormatKind::Percent:
      // The 2 moves the decimal point on the digits. Multiplying by 100 in binary would turn 0.07
      // into 7.000000000000001 instead of 7.
      return table::format_table_number(*x, 2) + "%";
    case CellFormatKind::General:
    case CellFormatKind::Text:
      return table::format_table_number(*x, 0);
    case CellFormatKind::Date:
    case CellFormatKind::DateTime:
    case CellFormatKind::Time:
      return date_value(*x, kind, date1904);
  }
  return std::string(t);
}

}  // namespace lorvex::parser::xlsx
