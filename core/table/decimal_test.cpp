// Exact decimal arithmetic against hand-computed results: carries, negative values, many decimal
// places and the 96/128-bit limits.
#include "core/table/decimal.h"

#include <gtest/gtest.h>

namespace lorvex::table {
namespace {

Decimal dec(std::string_view text) {
  auto d = parse_decimal_digits(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal{});
}

// 2^96 - 1 = 79228162514264337593543950335 (29 digits).
constexpr std::string_view kMax96 = "79228162514264337593543950335";

TEST(Decimal, ParsesDigitStringsExactly) {
  struct Case {
    std::string_view text;
    std::string_view printed;  // default text form, or "" for a refusal
    std::uint32_t scale;
  };
  const Case cases[] = {
      {"0", "0", 0},
      {"-0.00", "0.00", 2},
      {"1.50", "1.50", 2},
      {"-12.345", "-12.345", 3},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000001", 28},
      {kMax96, kMax96, 0},
      {"7922816251426433759354395033.5", "7922816251426433759354395033.5", 1},
      {"79228162514264337593543950336", "", 0},    // 2^96
      {"0.00000000000000000000000000001", "", 0},  // scale 29
      {"1.", "", 0},
      {".5", "", 0},
      {"+1", "", 0},
      {"1 ", "", 0},
      {"--1", "", 0},
      {"", "", 0},
      {"-", "", 0},
  };
  for (const auto& c : cases) {
    auto d = parse_decimal_digits(c.text);
    if (c.printed.empty()) {
      EXPECT_FALSE(d.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(decimal_default_text(*d), c.printed);
    EXPECT_EQ(d->scale, c.scale) << c.text;
  }
}

TEST(Decimal, ComparesByValueNotScale) {
  struct Case {
    std::string_view a, b;
    int expected;
  };
  const Case cases[] = {
      {"1.50", "1.5", 0},
      {"-0.00", "0", 0},
      {"2", "10", -1},
      {"-2", "-10", 1},
      {"-0.1", "0", -1},
      {"0.0000000000000000000000000001", "0", 1},
      // Scaling 2^96-1 by 10^28 overflows 128 bits: still compared correctly.
      {kMax96, "0.0000000000000000000000000001", 1},
      {"-79228162514264337593543950335", "-0.0000000000000000000000000001", -1},
      {"123.4567", "123.4568", -1},
  };
  for (const auto& c : cases) {
    auto order = compare_decimal(dec(c.a), dec(c.b));
    int got = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(got, c.expected) << c.a << " vs " << c.b;
    auto reverse = compare_decimal(dec(c.b), dec(c.a));
    EXPECT_EQ(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(Decimal, RoundsHalfAwayFromZero) {
  struct Case {
    std::string_view value;
    std::uint32_t scale;
    std::string_view expected;
  };
  const Case cases[] = {
      {"2.345", 2, "2.35"},  {"-2.345", 2, "-2.35"}, {"2.344", 2, "2.34"},
      {"9.995", 2, "10.00"},  // carry through every digit
      {"-0.004", 2, "0.00"},  // zero loses its sign
      {"0.5", 0, "1"},       {"0.49999", 0, "0"},    {"1.5", 3, "1.5"},  // never widens
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decimal_default_text(round_decimal_half_away(dec(c.value), c.scale)), c.expected)
        << c.value << " at " << c.scale;
  }
}

TEST(ExactSum, AddsAcrossScalesWithCarries) {
  ExactSum sum;
  for (std::string_view v : {"0.1", "0.2", "0.3", "-0.05", "999.99", "0.01"}) {
    ASSERT_TRUE(exact_sum_add(sum, dec(v)));
  }
  // 0.1 + 0.2 + 0.3 - 0.05 + 999.99 + 0.01 = 1000.55, held at scale 2.
  auto value = exact_sum_value(sum);
  ASSERT_TRUE(value);
  EXPECT_EQ(decimal_default_text(*value), "1000.55");
}

TEST(ExactSum, ReportsLeavingTheRange) {
  // Two maximal 96-bit values still fit the 128-bit working sum but not the 96-bit result.
  ExactSum sum;
  ASSERT_TRUE(exact_sum_add(sum, dec(kMax96)));
  ASSERT_TRUE(exact_sum_add(sum, dec(kMax96)));
  EXPECT_FALSE(exact_sum_value(sum).has_value());
  // Back below the limit: the result is exact again.
  ASSERT_TRUE(exact_sum_add(sum, dec("-79228162514264337593543950335")));
  auto back = exact_sum_value(sum);
  ASSERT_TRUE(back);
  EXPECT_EQ(decimal_default_text(*back), kMax96);

  // Rescaling a large sum to 28 fraction digits leaves 128 bits; the sum stays as it was.
  ExactSum big;
  ASSERT_TRUE(exact_sum_add(big, dec("1000000000000000000000000000")));
  ExactSum before = big;
  EXPECT_FALSE(exact_sum_add(big, dec("0.0000000000000000000000000001")));
  EXPECT_TRUE(big.mantissa == before.mantissa && big.scale == before.scale);

  // 2^127 - 1 is the largest working sum: one more unit overflows.
  ExactSum top;
  top.mantissa = static_cast<i128>((~static_cast<u128>(0)) >> 1);
  EXPECT_FALSE(exact_sum_add(top, dec("1")));
  ExactSum bottom;
  bottom.mantissa = -static_cast<i128>((~static_cast<u128>(0)) >> 1);
  EXPECT_TRUE(exact_sum_add(bottom, dec("-1")));   // reaches -2^127
  EXPECT_FALSE(exact_sum_add(bottom, dec("-1")));  // one below
}

TEST(ExactSum, AveragesWithStatedRounding) {
  struct Case {
    std::vector<std::string_view> values;
    std::uint32_t scale;
    std::string_view expected;
  };
  const Case cases[] = {
      {{"1", "2"}, 4, "1.5000"},
      {{"1", "1", "2"}, 4, "1.3333"},  // 4/3
      {{"1", "2", "2"}, 4, "1.6667"},  // 5/3: first dropped digit 6
      {{"-1", "-2"}, 4, "-1.5000"},
      {{"-1", "-2", "-2"}, 4, "-1.6667"},         // away from zero
      {{"0.01", "-0.01", "0.00001"}, 2, "0.00"},  // sum scale 5 above target 2; no sign
      {{"0.005"}, 2, "0.01"},  // first dropped digit 5 rounds up (sum scale above target)
      {{"-0.005"}, 2, "-0.01"},
      {{"2", "2"}, 10, "2.0000000000"},
      {{"1", "2"}, 10, "1.5000000000"},
      // 1/7 to 10 places: 0.142857142857... -> 0.1428571429
      {{"1", "0", "0", "0", "0", "0", "0"}, 10, "0.1428571429"},
  };
  for (const auto& c : cases) {
    ExactSum sum;
    for (auto v : c.values) ASSERT_TRUE(exact_sum_add(sum, dec(v)));
    auto avg = exact_average(sum, c.values.size(), c.scale);
    ASSERT_TRUE(avg) << c.expected;
    EXPECT_EQ(decimal_default_text(*avg), c.expected);
  }
}

TEST(ExactSum, AverageOfAHugeSumIsExactOrOverflow) {
  // Sum beyond 96 bits divided by enough rows fits again: no spurious overflow.
  ExactSum sum;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(exact_sum_add(sum, dec(kMax96)));
  auto avg = exact_average(sum, 4, 4);
  ASSERT_FALSE(avg.has_value());  // (2^96-1) with 4 fraction digits needs more than 96 bits
  auto avg0 = exact_average(sum, 4, 0);
  ASSERT_TRUE(avg0);
  EXPECT_EQ(decimal_default_text(*avg0), kMax96);
  EXPECT_FALSE(exact_average(sum, 3, 0).has_value());  // 4/3 of the maximum
  EXPECT_FALSE(exact_average(sum, 0, 0).has_value());
}

}  // namespace
}  // namespace lorvex::table
