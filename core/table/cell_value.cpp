// Cell recognisers and canonical texts. All tests are on bytes; only trimming looks at Unicode
// white space. Numbers keep exactly the digits written: 28 digits always fit the 96-bit mantissa,
// so reading a number cannot overflow.
#include "core/table/cell_value.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/helpers/unicode_text.h"
#include "core/table/text_util.h"

namespace lorvex::table {

namespace {

// Matching is case-sensitive, so "null" and "NULL" both have entries while "Null" stays ordinary
// text. The longest entries take 7 bytes; a longer one could not match until the size limit in
// is_empty_cell_text is raised with it.
constexpr std::array<std::string_view, 17> kEmptyCellLiterals = {
    "-",    "/",    "--",    "NA",    "\u2014", "N/A",    "n/a",     "\u65e0",  "null",
    "NULL", "#N/A", "#REF!", "#NUM!", "#NAME?", "#NULL!", "#DIV/0!", "#VALUE!",
};

// The parser looks here only when the text starts with "$" or a byte of 0x80 or above, so a prefix
// starting with another ASCII character would not be found without widening that test.
constexpr std::array<std::string_view, 5> kCurrencyPrefixes = {
    "$", "\u00a5", "\uffe5", "\u20ac", "\u00a3",
};

// True for an empty text, so callers check the length as well.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!helpers::is_ascii_digit(c)) return false;
  }
  return true;
}

// Does no bounds check: the caller must already know that the text is longer than the largest
// position.
bool digits_at(std::string_view s, std::initializer_list<std::size_t> positions) {
  for (std::size_t p : positions) {
    if (!helpers::is_ascii_digit(s[p])) return false;
  }
  return true;
}

}  // namespace

std::string_view column_kind_name(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Number:
      return "number";
    case ColumnKind::Date:
      return "date";
    case ColumnKind::Bool:
      return "bool";
    case ColumnKind::Text:
      return "text";
    case ColumnKind::Empty:
      return "empty";
  }
  return "text";
}

bool is_empty_cell_text(std::string_view text) {
  std::string_view t = trim_unicode_white_space(text);
  if (t.empty()) return true;
  if (t.size() > 7) return false;  // longer than every literal
  for (std::string_view literal : kEmptyCellLiterals) {
    if (t == literal) return true;
  }
  return false;
}

// Peels the text from the outside in: sign, currency, percent, then digits. That order decides
// which mixtures pass: "-$1,000" is read, but in "$-5" the "-" is left for the digit pass, which
// refuses it.
std::optional<CellNumber> parse_cell_decimal(std::string_view text) {
  bool negative = false;
  // 1. Sign: accounting parentheses, or one "+" or "-".
  if (text.size() >= 2 && text.front() == '(') {
    // Without the closing parenthesis the "(" stays in the text and the digit pass refuses it.
    // "()" becomes empty and fails the i == 0 test.
    if (text.back() == ')') {
      negative = true;
      text = text.substr(1, text.size() - 2);
    }
  } else if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  } else if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // 2. One currency prefix, after the sign.
  if (!text.empty() && (static_cast<unsigned char>(text.front()) >= 0x80 || text.front() == '$')) {
    for (std::string_view prefix : kCurrencyPrefixes) {
      if (text.starts_with(prefix)) {
        text.remove_prefix(prefix.size());
        // Stopping after one prefix leaves the second "$" of "$$5" in place, where it is refused
        // as a non-digit.
        break;
      }
    }
  }
  // 3. Percent.
  bool percent = false;
  if (text.ends_with('%')) {
    // Only a flag is set; the value is not divided by 100.
    percent = true;
    text.remove_suffix(1);
  }
  // 4-6. One pass over the integer part (optional comma groups: 1-3 digits, then groups of
  // exactly 3), the first point and the fraction (one or more digits), at most 28 digits in all.
  // The digits go straight into the mantissa: 64-bit while they fit, 128-bit after.
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Counts leading zeros too, so "007" uses three of the 28 digits.
  std::size_t count = 0;
  std::uint64_t small = 0;
  u128 mantissa = 0;
  auto take = [&](char c) {
    if (c < '0' || c > '9' || ++count > 28) return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // The largest 19-digit number, 9,999,999,999,999,999,999, fits in 64 bits, but a 20th digit
    // may not. The running value therefore moves to the wide mantissa once, when digit 20 arrives.
    if (count <= 19) {
      small = small * 10 + d;
    } else {
      if (count == 20) mantissa = small;
      mantissa = mantissa * 10 + d;
    }
    return true;
  };
  std::size_t group = 0;
  bool comma = false;
  for (; i < n && text[i] != '.'; ++i) {
    if (text[i] == ',') {
      // The group before the first comma may have 1 to 3 digits, later ones exactly 3. In
      // "1234,567" the first group has 4 and is refused here; the short last group of "12,34" is
      // caught after the loop.
      if (comma ? group != 3 : (group < 1 || group > 3)) return std::nullopt;
      comma = true;
      group = 0;
      continue;
    }
    if (!take(text[i])) return std::nullopt;
    ++group;
  }
  // i is still 0 for an empty text and for one that starts with the point, such as ".5".
  if (i == 0 || (comma && group != 3)) return std::nullopt;
  std::uint32_t scale = 0;
  if (i < n) {
    ++i;  // the point
    if (i == n) return std::nullopt;
    // A second point or a comma in the fraction fails in take. "1,234.50" leaves here with digits
    // 123450 and scale 2.
    for (; i < n; ++i, ++scale) {
      if (!take(text[i])) return std::nullopt;
    }
  }
  // Up to 19 digits the wide mantissa has not been written yet.
  if (count <= 19) mantissa = small;
  // 7. Exact value; a negative zero is a zero.
  Decimal value{mantissa, negative && mantissa != 0, scale};
  return CellNumber{value, percent};
}

std::optional<std::string> normalize_bool_text(std::string_view text) {
  std::string t = ascii_lower(trim_unicode_white_space(text));
  if (t == "true") return std::string("TRUE");
  if (t == "false") return std::string("FALSE");
  return std::nullopt;
}

// The separator picks the form: a slash means Y/M/D, a space means date with time, otherwise a
// plain date. Nothing is trimmed, so a leading or trailing blank leads to refusal; callers trim
// first.
std::optional<std::string> normalize_date_text(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    std::string_view parts[3];
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      std::size_t slash = text.find('/', start);
      if (i < 2) {
        if (slash == std::string_view::npos) return std::nullopt;
        parts[i] = text.substr(start, slash - start);
        start = slash + 1;
      } else {
        if (slash != std::string_view::npos) return std::nullopt;  // a fourth part
        parts[i] = text.substr(start);
      }
    }
    auto short_number = [](std::string_view p) {
      return (p.size() == 1 || p.size() == 2) && all_digits(p);
    };
    if (parts[0].size() != 4 || !all_digits(parts[0]) || !short_number(parts[1]) ||
        !short_number(parts[2])) {
      return std::nullopt;
    }
    std::string out(parts[0]);
    out.push_back('-');
    if (parts[1].size() == 1) out.push_back('0');
    out.append(parts[1]);
    out.push_back('-');
    if (parts[2].size() == 1) out.push_back('0');
    out.append(parts[2]);
    return out;
  }
  if (text.find(' ') != std::string_view::npos) {
    if (text.size() != 19) return std::nullopt;
    // The length test above must come first, because these positions are read unchecked.
    if (!digits_at(text, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
      return std::nullopt;
    }
    return std::string(text);
  }
  if (text.size() != 10) return std::nullopt;
  if (!digits_at(text, {0, 1, 2, 3, 5, 6, 8, 9}) || text[4] != '-' || text[7] != '-') {
    return std::nullopt;
  }
  return std::string(text);
}

std::string format_decimal_plain(const Decimal& value) {
  // Covers a negative zero and a zero with fraction digits, so neither "-0" nor "0.00" comes out.
  if (value.mantissa == 0) return "0";
  std::string text = decimal_default_text(value);
  // Zeros are stripped only after a point; "1200" keeps its own.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::string format_decimal_at_scale(const Decimal& value, std::uint32_t scale) {
  Decimal rounded = round_decimal_half_away(value, scale);
  std::string text = decimal_default_text(rounded);
  // Rounding does not add digits, so a shorter fraction is padded: "1.5" at scale 2 becomes
  // "1.50", and "7" at scale 3 first gets a point.
  if (rounded.scale < scale) {
    if (rounded.scale == 0) text.push_back('.');
    text.append(scale - rounded.scale, '0');
  }
  return text;
}

std::string format_table_number(double x, std::int32_t shift) {
  if (x == 0.0 || !std::isfinite(x)) return "0";
  // Shortest round-trip digits in scientific form: d.ddde[+-]xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  long long exponent = 0;
  // from_chars does not accept a leading "+", so it is skipped; a "-" is passed on.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Shifting the decimal exponent avoids a binary multiplication and its rounding: 0.125 with
  // shift 2 has digits 125 and exponent -1 + 2 = 1, giving "12.5".
  exponent += shift;
  if (digits.size() > 15) {
    bool round_up = digits[15] >= '5';
    digits.resize(15);
    if (round_up) {
      int i = 14;
      for (; i >= 0; --i) {
        if (digits[static_cast<std::size_t>(i)] == '9') {
          digits[static_cast<std::size_t>(i)] = '0';
        } else {
          ++digits[static_cast<std::size_t>(i)];
          break;
        }
      }
      // All fifteen digits were 9 and the carry ran off the front, so the number becomes 1 at the
      // next power of ten.
      if (i < 0) {
        digits = "1";
        ++exponent;
      }
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  }
  std::string out;
  if (x < 0) out.push_back('-');
  const long long n = static_cast<long long>(digits.size());
  // The digits stand for d.ddd x 10^exponent. 1e-7 gets six zeros after "0."; 1e20 gets twenty
  // zeros after its 1.
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  } else if (exponent + 1 < n) {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  } else {
    out.append(digits);
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  }
  return out;
}

std::string format_excel_serial_date(std::int64_t serial, bool date1904) {
  // 128 bits keep the added offset from overflowing for any 64-bit serial.
  i128 d;
  if (date1904) {
    d = static_cast<i128>(serial) + 695361;
  } else if (serial == 60) {
    return "1900-02-29";
  } else if (serial > 60) {
    // One less than the offset below, because serial 60 uses up a number without a real day: 59
    // gives 693959 and 61 gives 693960, which are consecutive days.
    d = static_cast<i128>(serial) + 693899;
  } else {
    d = static_cast<i128>(serial) + 693900;
  }
  // Days from 0000-03-01 to a civil date, by 400-year eras (floor division for negative days).
  i128 era = (d >= 0 ? d : d - 146096) / 146097;
  i128 doe = d - era * 146097;
  i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Years here start on 1 March, which puts the leap day last. For 1904 serial 0, d is 695361, era
  // 4, doe 110973, yoe 303 and year 1903; doy 306 then gives mp 10, day 1, month 1, and the step
  // for January and February makes it 1904.
  i128 year = yoe + era * 400;
  i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  i128 mp = (5 * doy + 2) / 153;
  i128 day = doy - (153 * mp + 2) / 5 + 1;
  i128 month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;

  std::string out;
  if (year < 0) out.push_back('-');
  std::string y = u128_to_string(year < 0 ? static_cast<u128>(-year) : static_cast<u128>(year));
  if (y.size() < 4) out.append(4 - y.size(), '0');
  out.append(y);
  out.push_back('-');
  out.push_back(static_cast<char>('0' + static_cast<int>(month / 10)));
  out.push_back(static_cast<char>('0' + static_cast<int>(month % 10)));
  out.push_back('-');
  out.push_back(static_cast<char>('0' + static_cast<int>(day / 10)));
  out.push_back(static_cast<char>('0' + static_cast<int>(day % 10)));
  return out;
}

}  // namespace lorvex::table
