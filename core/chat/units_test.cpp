/*
 * Checks number formatting, the shape of the unit table, unit lookup and conversion, mostly
 * through tables of cases. Most conversion results are compared as text from format_number, so a
 * difference in the last bits of a double does not fail a row. Lookup cases recognise a unit by
 * its first alias, so reordering the aliases of a unit can break them.
 */
#include "core/chat/units.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/chat/number_format.h"

namespace lorvex::chat {
namespace {

TEST(FormatNumber, Rules) {
  struct Case {
    double x;
    std::string text;
  };
  // The rows fix the less obvious rules: negative zero loses its sign, a third stops at twelve
  // digits, and neither 2.5e20 nor 1.5e-300 turns into exponent form.
  const Case cases[] = {
      {-0.0, "0"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3.0, "0.333333333333"},
      {123.456, "123.456"},
      {1e15, "1000000000000000"},
      {999999999999999.0, "999999999999999"},
      {-42, "-42"},
      {2.5e20, "250000000000000000000"},
      {211.99999999999991, "212"},
      {1e-5, "0.00001"},
      {1.5e-300, "0." + std::string(299, '0') + "15"},
      {std::nan(""), "NaN"},
      {INFINITY, "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.x), c.text) << c.x;
}

TEST(UnitTable, HasSixtyRowsInCategoryOrder) {
  auto table = unit_table();
  ASSERT_EQ(table.size(), 60u);
  EXPECT_EQ(table.front().aliases.front(), "mm");
  EXPECT_EQ(table.back().aliases.front(), "°f");
  // Neighbours may be equal but must not fall, which holds only if each category forms one block
  // in enum order.
  for (std::size_t i = 1; i < table.size(); ++i)
    EXPECT_LE(static_cast<int>(table[i - 1].category), static_cast<int>(table[i].category));
  // Row 10, counted from 0, is kZhang with 10/3.
  EXPECT_DOUBLE_EQ(table[10].factor, 3.3333333333333335);
  EXPECT_DOUBLE_EQ(table.back().offset, 255.37222222222223);
}

TEST(LookupUnit, TrimsAndFoldsAsciiOnly) {
  struct Case {
    const char* name;
    const char* first_alias;  // nullptr: unknown
  };
  const Case cases[] = {
      {"KM", "km"},         {"  Km \t", "km"}, {"公里", "km"},   {"℃", "°c"},  {"°C", "°c"},
      {"Gal(US)", "gal"},   {"kph", "km/h"},   {"周", "week"},   {"Mu", "亩"}, {"ＫＭ", nullptr},
      {"parsecs", nullptr}, {"", nullptr},     {"k m", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = lookup_unit(c.name);
    if (!c.first_alias) {
      // ASSERT leaves the test at once on failure, so error() below is not read from a result that
      // holds a value.
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error(), UnitError::UnknownUnit);
    } else {
      ASSERT_TRUE(u.has_value());
      EXPECT_EQ((*u)->aliases.front(), c.first_alias);
    }
  }
}

TEST(ConvertUnits, ValuesAndFailures) {
  struct Case {
    double v;
    const char* from;
    const char* to;
    const char* text;
  };
  const Case cases[] = {
      {100, "°c", "°f", "212"},
      {-40, "°c", "°f", "-40"},
      {1, "kib", "b", "1024"},
      {1, "mb", "kb", "1000"},
      {100, "km", "miles", "62.1371192237"},
      {0, "k", "celsius", "-273.15"},
      {1, "斤", "g", "500"},
      {3, "尺", "m", "1"},
      {1, "mu", "m2", "666.666666667"},
      {36, "km/h", "m/s", "10"},
      {8, "bit", "byte", "1"},
      {1, "week", "d", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + "->" + c.to);
    auto r = convert_units(c.v, c.from, c.to);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(format_number(*r), c.text);
  }
  // The raw result lies just below 212, which is why the table above compares formatted text.
  EXPECT_DOUBLE_EQ(*convert_units(100, "°c", "°f"), 211.99999999999991);
  EXPECT_EQ(convert_units(1, "km", "kg").error(), UnitError::CategoryMismatch);
  EXPECT_EQ(convert_units(1, "parsec", "km").error(), UnitError::UnknownUnit);
  EXPECT_EQ(convert_units(1, "km", "parsec").error(), UnitError::UnknownUnit);
  // 1e308 times the tib factor of about 1.1e12 exceeds the largest double.
  EXPECT_EQ(convert_units(1e308, "tib", "bit").error(), UnitError::OutOfRange);
  EXPECT_EQ(unit_error_text(UnitError::UnknownUnit), "无法识别的单位名称");
  EXPECT_EQ(unit_error_text(UnitError::CategoryMismatch), "两个单位的物理量类别不同，无法互相换算");
  EXPECT_EQ(unit_error_text(UnitError::OutOfRange), "换算结果超出可计算范围");
}

}  // namespace
}  // namespace lorvex::chat
