// The exact decimal of the table engine: a 96-bit unsigned mantissa, a sign and a scale of 0 to
// 28 fraction digits; the value is mantissa x 10^-scale. Table numbers never pass through binary
// floating point: they are read from digit strings, compared, summed and averaged here.
//
// Invariants: `Decimal::mantissa` < 2^96 and `Decimal::scale` <= 28 for every value these
// functions produce; a zero may carry a sign or a scale (1.50 and 1.5 differ in print, not in
// value). Sums run in `ExactSum`, a signed 128-bit mantissa, and are checked back into the 96-bit
// range before they are shown.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::table {

using u128 = unsigned __int128;
using i128 = __int128;

inline constexpr std::uint32_t kMaxDecimalScale = 28;
// 2^96: the first mantissa that no longer fits.
inline constexpr u128 kDecimalMantissaLimit = static_cast<u128>(1) << 96;

struct Decimal {
  u128 mantissa = 0;
  bool negative = false;
  std::uint32_t scale = 0;

  bool is_zero() const { return mantissa == 0; }
};

// 10^n for n <= 38 (the powers that fit 128 bits); nothing above.
std::optional<u128> power_of_ten(std::uint32_t n);

// Reads "-"? digits ("." digits)? exactly (no blanks, no "+", at least one digit on each side of
// the point). Nothing when the form is wrong, the scale is above 28 or the mantissa does not fit
// 96 bits. The scale is the number of fraction digits written.
std::optional<Decimal> parse_decimal_digits(std::string_view text);

// A value from a signed mantissa and scale; nothing when it leaves the 96-bit range or the scale
// is above 28.
std::optional<Decimal> decimal_from_i128(i128 mantissa, std::uint32_t scale);

// Exact comparison of values: scale plays no part and a negative zero equals zero.
std::strong_ordering compare_decimal(const Decimal& a, const Decimal& b);

// The default text form: "-" for a non-zero negative value, the integer digits and, when the
// scale is above 0, "." and exactly scale fraction digits.
std::string decimal_default_text(const Decimal& value);

// Rounds to at most `scale` fraction digits, half away from zero; a value already at or below
// that scale is returned unchanged. A zero result drops its sign.
Decimal round_decimal_half_away(const Decimal& value, std::uint32_t scale);

// Decimal text of an unsigned 128-bit integer.
std::string u128_to_string(u128 value);

// A running exact sum: signed 128-bit mantissa at the largest scale added so far.
struct ExactSum {
  i128 mantissa = 0;
  std::uint32_t scale = 0;
};

// Adds `value` after bringing both to the larger scale. False (and `sum` unchanged) when a power
// of ten, a rescaled mantissa or the addition leaves the signed 128-bit range.
bool exact_sum_add(ExactSum& sum, const Decimal& value);

// The sum as a `Decimal`, or nothing when its scale is above 28 or its mantissa needs more than
// 96 bits.
std::optional<Decimal> exact_sum_value(const ExactSum& sum);

// sum / count rounded to `scale` fraction digits (the first dropped digit decides, half away from
// zero; a zero result has no sign), computed exactly by long division. Nothing when count is 0 or
// the result's mantissa needs more than 96 bits.
std::optional<Decimal> exact_average(const ExactSum& sum, std::uint64_t count, std::uint32_t scale);

}  // namespace lorvex::table
