// Format classes, the date system and the written text of cell values.
#include "infra/parser/xlsx/cell_format.h"

#include <gtest/gtest.h>

namespace lorvex::parser::xlsx {
namespace {

using K = CellFormatKind;

// Covers letters that must not count (quoted, escaped or in brackets, even with the quote left
// open) and the two readings of m, as month in "mmm" and as minute in "mm:ss".
TEST(CellFormat, ClassifyFormatCodes) {
  const std::pair<std::string_view, K> cases[] = {
      {"General", K::General},
      {"0.00", K::General},
      {"0.0%", K::Percent},
      {"mmm", K::Date},
      {"mmmm yyyy", K::Date},
      {"[h]:mm", K::Time},
      {"mm:ss", K::Time},
      {"d/m/yy h:mm", K::DateTime},
      {"[Red]0.00", K::General},
      {"\"day\"0", K::General},
      {"yyyy-mm-dd", K::Date},
      {"[h]:mm:ss", K::Time},
      {"0.00%", K::Percent},
      {"@", K::Text},
      {"#,##0\" days\"", K::General},
      {"mmm-yy", K::Date},
      {"\\d0", K::General},
      {"[ss]", K::Time},
      {"[$-409]0", K::General},
      {"\"unclosed", K::General},
  };
  for (auto [code, kind] : cases) EXPECT_EQ(classify_format_code(code), kind) << code;
}

TEST(CellFormat, StylesPartClasses) {
  // Each entry pins one rule. Id 14 is redefined as "0.00" but stays Date, and 100 has a date code
  // but stays General, both being below 164. The xf in cellStyleXfs would put an extra Percent at
  // the front if it were counted. The xf without an id and the one with "-3" must still hold their
  // places as General, or Text and DateTime would move up.
  const std::string styles = R"(<styleSheet>
    <numFmts><numFmt numFmtId="164" formatCode="yyyy-mm-dd"/><numFmt numFmtId="14" formatCode="0.00"/>
      <numFmt numFmtId="100" formatCode="yyyy-mm-dd"/><numFmt numFmtId="166" formatCode="0.00%"/></numFmts>
    <cellStyleXfs><xf numFmtId="10"/></cellStyleXfs>
    <cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="100"/>
      <xf numFmtId="166"></xf><xf/><xf numFmtId="-3"/><xf numFmtId="49"/><xf numFmtId="22"/></cellXfs>
  </styleSheet>)";
  EXPECT_EQ(cell_format_kinds_of(styles),
            (std::vector<K>{K::General, K::Date, K::Date, K::General, K::Percent, K::General,
                            K::General, K::Text, K::DateTime}));
  // Damage after the second xf keeps the first two.
  EXPECT_EQ(cell_format_kinds_of("<s><cellXfs><xf numFmtId=\"9\"/><xf numFmtId=\"20\"/><xf <"),
            (std::vector<K>{K::Percent, K::Time}));
}

TEST(CellFormat, DateSystemFlag) {
  EXPECT_TRUE(workbook_uses_1904(R"(<workbook><workbookPr date1904="1"/></workbook>)"));
  // Prefixes on both the element and the attribute must not hide the flag.
  EXPECT_TRUE(workbook_uses_1904(R"(<x:workbook><x:workbookPr x:date1904="true"/></x:workbook>)"));
  EXPECT_FALSE(workbook_uses_1904(R"(<workbook><workbookPr date1904="TRUE"/></workbook>)"));
  EXPECT_FALSE(workbook_uses_1904(R"(<workbook><sheets/></workbook>)"));
  // The second "<" inside the open tag breaks the markup before a workbookPr element can be read,
  // so the result keeps its initial false.
  EXPECT_FALSE(workbook_uses_1904("<workbook <workbookPr date1904=\"1\"/>"));
}

TEST(CellFormat, WrittenValues) {
  // Index 0 has outer spaces to show that shared strings are trimmed when written. With two
  // entries, index 3 is out of range and the cell's own text "3" comes back.
  const std::vector<std::string> shared = {" first ", "second"};
  struct Case {
    std::string_view text;
    // An empty optional stands for a cell without a "t" attribute, which is read as a number.
    std::optional<std::string> type;
    K kind;
    bool date1904;
    std::string_view written;
  };
  const std::optional<std::string> none;
  // The date rows sit on the edges of the rules. Serials 59, 60 and 61 pin the 1900 system's
  // February 29, a day the real calendar lacks. 2958465 is the last date and 2958466 a plain
  // number; in the 1904 system 2957004 is already past the end. 45000.9999999 appears as DateTime
  // and as Date because only the first rounds up to the next day. 1e300 as Time has no fraction,
  // so it gives midnight without an integer overflow.
  const Case cases[] = {
      {"0.30000000000000004", none, K::General, false, "0.3"},
      {"1234.50", none, K::General, false, "1234.5"},
      {"1E+21", none, K::General, false, "1000000000000000000000"},
      {"-0", none, K::General, false, "0"},
      {"0.0000001", none, K::General, false, "0.0000001"},
      {"123456789012.345", none, K::General, false, "123456789012.345"},
      {"0.1", none, K::General, false, "0.1"},
      {"0.125", none, K::Percent, false, "12.5%"},
      {"0.5", none, K::Percent, false, "50%"},
      {"0.07", none, K::Percent, false, "7%"},
      {"45000", none, K::Date, false, "2023-03-15"},
      {"45000.5", none, K::DateTime, false, "2023-03-15 12:00:00"},
      {"0.75", none, K::Time, false, "18:00:00"},
      {"1.5", none, K::Time, false, "12:00:00"},
      {"45000.9999999", none, K::DateTime, false, "2023-03-16 00:00:00"},
      {"45000.9999999", none, K::Date, false, "2023-03-15"},
      {"0", none, K::Date, true, "1904-01-01"},
      {"60", none, K::Date, false, "1900-02-29"},
      {"59", none, K::Date, false, "1900-02-28"},
      {"61", none, K::Date, false, "1900-03-01"},
      {"1", none, K::Date, false, "1900-01-01"},
      {"-1", none, K::Date, false, "-1"},
      {"2958466", none, K::Date, false, "2958466"},
      {"2958465", none, K::Date, false, "9999-12-31"},
      {"2957004", none, K::Date, true, "2957004"},
      {"2958465.9999999", none, K::DateTime, false, "2958465.9999999"},
      {"1e300", none, K::Time, false, "00:00:00"},
      {"1", std::string("b"), K::General, false, "TRUE"},
      {"0", std::string("b"), K::General, false, "FALSE"},
      {"2", std::string("b"), K::General, false, "2"},
      {"#N/A", std::string("e"), K::General, false, "#N/A"},
      {"1", std::string("s"), K::General, false, "second"},
      {"0", std::string("s"), K::Date, false, "first"},
      {"3", std::string("s"), K::General, false, "3"},
      {"n/a", none, K::General, false, "n/a"},
      {"inf", none, K::General, false, "inf"},
      {" 45000 ", std::string("str"), K::Date, false, "45000"},
      {"00123", std::string("inlineStr"), K::General, false, "00123"},
      {"1.50", std::string("n"), K::Text, false, "1.5"},
  };
  for (const Case& c : cases) {
    // The message casts the class to int because a scoped enum has no stream output of its own;
    // the number is the enumerator's value in CellFormatKind.
    EXPECT_EQ(format_cell_value(c.text, c.type, c.kind, shared, c.date1904), c.written)
        << c.text << " as " << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace lorvex::parser::xlsx
