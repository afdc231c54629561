// Cell recognisers and canonical texts: accepted and refused forms, and the two spreadsheet
// writers against hand-worked values.
#include "core/table/cell_value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lorvex::table {
namespace {

// Comparing the default text checks sign, digits and scale together: "1,234.50" must come back as
// "1234.50" with its last zero.
TEST(CellValue, ParsesNumberForms) {
  struct Case {
    std::string_view text;
    std::string_view value;  // default text form of the value
    bool percent;
  };
  const Case cases[] = {
      {"1,234.50", "1234.50", false},
      {"(1,234)", "-1234", false},
      {"-$1,000", "-1000", false},
      {"\u00a512", "12", false},
      {"\uffe512", "12", false},
      {"\u20ac0.5", "0.5", false},
      {"\u00a31", "1", false},
      {"12.5%", "12.5", true},
      {"+7", "7", false},
      {"-0", "0", false},
      {"007", "7", false},
      {"(12.5%)", "-12.5", true},
      {"1234567890123456789012345678", "1234567890123456789012345678", false},  // 28 digits
      {"0.000000000000000000000000001", "0.000000000000000000000000001", false},
  };
  for (const auto& c : cases) {
    auto n = parse_cell_decimal(c.text);
    // ASSERT leaves the test here, since the next lines dereference n.
    ASSERT_TRUE(n.has_value()) << c.text;
    EXPECT_EQ(decimal_default_text(n->value), c.value) << c.text;
    EXPECT_EQ(n->percent, c.percent) << c.text;
  }
  // The sign flag is read directly because the text "0" alone does not show whether the parser or
  // the writer dropped the sign.
  auto zero = parse_cell_decimal("-0");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->value.negative);
  EXPECT_EQ(parse_cell_decimal("1,234.50")->value.scale, 2u);
}

// The refusals come from different steps. "1234,567" fails at its comma and "1,2345" at the final
// group check; "(5" keeps its parenthesis; the full-width digits match no currency prefix and are
// not ASCII digits; " 12" fails because the parser does not trim.
TEST(CellValue, RefusesOtherNumberForms) {
  const std::string_view refused[] = {
      "12,34",
      "1234,567",
      ",123",
      "1,2345",
      "1,,234",
      "12.",
      ".5",
      "1.2.3",
      "1e3",
      "1.5E2",
      "\uff11\uff12",
      " 12",
      "12 ",
      "$",
      "%",
      "$-5",
      "$$5",
      "(5",
      "-(5)",
      "--5",
      "+-5",
      "12%%",
      "12345678901234567890123456789",   // 29 digits
      "0.0000000000000000000000000000",  // 29 digits with the leading zero
      "1 000",
      "1'000",
      "1.000,5",
      "12$",
      "5-",
      "",
      "(",
      "()",
      "abc",
      "1,000.",
  };
  for (auto text : refused) EXPECT_FALSE(parse_cell_decimal(text).has_value()) << text;
}

// The pairs show that a whole trimmed cell must equal a literal: "--" counts as empty but "---"
// does not, and "N/a" fails on case. The ideographic spaces (U+3000) around "-" must be trimmed as
// Unicode white space.
TEST(CellValue, RecognisesEmptyCells) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"  N/A \t", true},
      {"n/a", true},
      {"N/A", true},
      {"N/a", false},
      {"#DIV/0!", true},
      {"0", false},
      {"\u2014", true},
      {"\u65e0", true},
      {"Null", false},
      {"none", false},
      {"NaN", false},
      {"\u3000-\u3000", true},
      {"--", true},
      {"---", false},
      {"#VALUE!", true},
      {"#NAME?", true},
      {"NA", true},
      {"na", false},
  };
  for (auto [text, empty] : cases) EXPECT_EQ(is_empty_cell_text(text), empty) << text;
}

// An empty expected text stands for a refusal; this cannot clash with a result, because accepted
// dates come back as 10 or 19 characters.
TEST(CellValue, NormalisesDatesWithoutCalendarChecks) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2024/1/5", "2024-01-05"},
      {"2024/13/45", "2024-13-45"},
      {"2024/01/05", "2024-01-05"},
      {"24/1/5", ""},
      {"2024/1/5/6", ""},
      {"2024/1/", ""},
      {"2024/123/1", ""},
      {"2024-01-05", "2024-01-05"},
      {"2024-01-05 08:30:00", "2024-01-05 08:30:00"},
      {"2024-1-5", ""},
      {"2024-01-05T08:30:00", ""},
      {"2024-01-05 08:30", ""},
      {" 2024-01-05", ""},
      {"2024-01-05 ", ""},
      {"2024-99-99", "2024-99-99"},
  };
  for (auto [text, expected] : cases) {
    auto got = normalize_date_text(text);
    if (expected.empty()) {
      EXPECT_FALSE(got.has_value()) << text;
    } else {
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(*got, expected);
    }
  }
}

TEST(CellValue, NormalisesBooleans) {
  // An empty optional compares unequal to the literal, so a refusal shows up as a failed check
  // without a dereference.
  EXPECT_EQ(normalize_bool_text("  True "), "TRUE");
  EXPECT_EQ(normalize_bool_text("FALSE"), "FALSE");
  EXPECT_EQ(normalize_bool_text("fAlSe"), "FALSE");
  // "1" must not be taken as a boolean, and "truee" shows that the whole word is compared.
  for (auto text : {"t", "yes", "1", "\u662f", "truee", ""}) {
    EXPECT_FALSE(normalize_bool_text(text).has_value()) << text;
  }
}

TEST(CellValue, FormatsDecimals) {
  // Dereferences without a check, so texts given to n must be forms the parser accepts.
  auto n = [](std::string_view t) { return parse_cell_decimal(t)->value; };
  EXPECT_EQ(format_decimal_plain(n("12.50")), "12.5");
  EXPECT_EQ(format_decimal_plain(n("100.00")), "100");
  EXPECT_EQ(format_decimal_plain(n("-0.10")), "-0.1");
  // Built by hand because the parser clears the sign of a zero.
  EXPECT_EQ(format_decimal_plain(Decimal{0, true, 3}), "0");
  EXPECT_EQ(format_decimal_plain(n("1.000")), "1");
  EXPECT_EQ(format_decimal_plain(n("1200")), "1200");  // integer zeros stay

  // Besides halves in both directions, the rows cover padding ("7" at 3), a carry into a new
  // integer digit ("99.995" gives "100.00") and a negative value that rounds to zero and must lose
  // its sign ("-0.004").
  const std::tuple<std::string_view, std::uint32_t, std::string_view> at_scale[] = {
      {"2.345", 2, "2.35"},    {"-2.345", 2, "-2.35"}, {"2.344", 2, "2.34"}, {"1.5", 2, "1.50"},
      {"7", 3, "7.000"},       {"3.14159", 0, "3"},    {"0.005", 2, "0.01"}, {"-0.005", 2, "-0.01"},
      {"0.004", 2, "0.00"},    {"-0.004", 2, "0.00"},  {"0", 0, "0"},        {"0", 2, "0.00"},
      {"99.995", 2, "100.00"},
  };
  for (auto [text, scale, expected] : at_scale) {
    EXPECT_EQ(format_decimal_at_scale(n(text), scale), expected) << text << " at " << scale;
  }
}

TEST(CellValue, FormatsSpreadsheetNumbers) {
  struct Case {
    double x;
    std::int32_t shift;
    std::string_view expected;
  };
  // 0.1 + 0.2 has the shortest form 0.30000000000000004; cutting it to 15 digits leaves only the
  // 3. 0.9999999999999999 has sixteen nines, so its carry passes the first digit and the exponent
  // grows by one.
  const Case cases[] = {
      {0.1 + 0.2, 0, "0.3"},
      {1.0 / 3.0, 0, "0.333333333333333"},
      {2.0 / 3.0, 0, "0.666666666666667"},
      {123456789.12345679, 0, "123456789.123457"},
      {1e20, 0, "100000000000000000000"},
      {1e-7, 0, "0.0000001"},
      {0.125, 2, "12.5"},
      {0.9999999999999999, 0, "1"},
      {-2.5, 0, "-2.5"},
      {0.0, 0, "0"},
      {-0.0, 2, "0"},
      {1234.0, 0, "1234"},
      {0.5, 2, "50"},
      {-0.0001, 2, "-0.01"},
      {99999999999999999.0, 0, "100000000000000000"},  // 17 nines round past the first digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_table_number(c.x, c.shift), c.expected) << c.x << " shift " << c.shift;
  }
}

TEST(CellValue, FormatsSpreadsheetDaySerials) {
  // Serials 59 to 61 straddle the phantom day in the 1900 system, while the same numbers in the
  // 1904 system meet a real leap day. The two negative serials fall on either side of day 0 of the
  // March-based count, where plain truncating division would pick the wrong era.
  const std::tuple<std::int64_t, bool, std::string_view> cases[] = {
      {59, false, "1900-02-28"},      {60, false, "1900-02-29"},
      {61, false, "1900-03-01"},      {1, false, "1900-01-01"},
      {0, false, "1899-12-31"},       {45292, false, "2024-01-01"},
      {2958465, false, "9999-12-31"}, {0, true, "1904-01-01"},
      {59, true, "1904-02-29"},       {60, true, "1904-03-01"},
      {-693900, false, "0000-03-01"}, {-693901, false, "0000-02-29"},
  };
  for (auto [serial, d1904, expected] : cases) {
    EXPECT_EQ(format_excel_serial_date(serial, d1904), expected) << serial << " " << d1904;
  }
}

}  // namespace
}  // namespace lorvex::table
