// Exact decimal arithmetic on 128-bit integers. Every operation either gives the exact result (or
// the exactly rounded one where a rounding is stated) or reports that it left the range; nothing
// here wraps around silently or goes through floating point.
#include "core/table/decimal.h"

#include <algorithm>

namespace lorvex::table {

namespace {

constexpr u128 kU128Max = ~static_cast<u128>(0);

u128 magnitude(i128 v) { return v < 0 ? static_cast<u128>(0) - static_cast<u128>(v) : v; }

// Compares a x 10^-sa with b x 10^-sb for non-negative mantissas.
std::strong_ordering compare_magnitude(u128 a, std::uint32_t sa, u128 b, std::uint32_t sb) {
  if (a == 0 || b == 0) return (a != 0) <=> (b != 0);
  if (sa < sb) {
    auto p = power_of_ten(sb - sa);
    u128 scaled;
    // A product past 2^128 is certainly above b, whose mantissa fits 128 bits.
    if (!p || __builtin_mul_overflow(a, *p, &scaled)) return std::strong_ordering::greater;
    return scaled <=> b;
  }
  if (sb < sa) {
    auto p = power_of_ten(sa - sb);
    u128 scaled;
    if (!p || __builtin_mul_overflow(b, *p, &scaled)) return std::strong_ordering::less;
    return a <=> scaled;
  }
  return a <=> b;
}

}  // namespace

std::optional<u128> power_of_ten(std::uint32_t n) {
  if (n > 38) return std::nullopt;
  u128 p = 1;
  for (std::uint32_t i = 0; i < n; ++i) p *= 10;
  return p;
}

std::optional<Decimal> parse_decimal_digits(std::string_view text) {
  Decimal out;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (point || int_digits == 0) return std::nullopt;
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    out.mantissa = out.mantissa * 10 + static_cast<unsigned>(c - '0');
    if (out.mantissa >= kDecimalMantissaLimit) return std::nullopt;
    (point ? frac_digits : int_digits) += 1;
  }
  if (int_digits == 0 || (point && frac_digits == 0)) return std::nullopt;
  if (frac_digits > kMaxDecimalScale) return std::nullopt;
  out.scale = static_cast<std::uint32_t>(frac_digits);
  return out;
}

std::optional<Decimal> decimal_from_i128(i128 mantissa, std::uint32_t scale) {
  if (scale > kMaxDecimalScale) return std::nullopt;
  u128 m = magnitude(mantissa);
  if (m >= kDecimalMantissaLimit) return std::nullopt;
  return Decimal{m, mantissa < 0, scale};
}

std::strong_ordering compare_decimal(const Decimal& a, const Decimal& b) {
  bool a_neg = a.negative && a.mantissa != 0;
  bool b_neg = b.negative && b.mantissa != 0;
  if (a_neg != b_neg) return a_neg ? std::strong_ordering::less : std::strong_ordering::greater;
  auto order = compare_magnitude(a.mantissa, a.scale, b.mantissa, b.scale);
  return a_neg ? 0 <=> order : order;
}

std::string u128_to_string(u128 value) {
  if (value <= UINT64_MAX) return std::to_string(static_cast<std::uint64_t>(value));
  char buf[40];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::string out(static_cast<std::size_t>(n), '0');
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = buf[n - 1 - i];
  return out;
}

std::string decimal_default_text(const Decimal& value) {
  std::string digits = u128_to_string(value.mantissa);
  if (value.scale > 0 && digits.size() <= value.scale) {
    digits.insert(0, value.scale + 1 - digits.size(), '0');
  }
  if (value.scale > 0) digits.insert(digits.size() - value.scale, 1, '.');
  if (value.negative && value.mantissa != 0) digits.insert(0, 1, '-');
  return digits;
}

Decimal round_decimal_half_away(const Decimal& value, std::uint32_t scale) {
  if (value.scale <= scale) return value;
  u128 divisor = *power_of_ten(value.scale - scale);  // scale difference <= 28
  u128 q = value.mantissa / divisor;
  u128 r = value.mantissa % divisor;
  if (r >= divisor - r) ++q;  // remainder at least half the divisor
  return Decimal{q, value.negative && q != 0, scale};
}

bool exact_sum_add(ExactSum& sum, const Decimal& value) {
  i128 v = static_cast<i128>(value.mantissa);
  if (value.negative) v = -v;
  i128 acc = sum.mantissa;
  std::uint32_t scale = sum.scale;
  if (value.scale > scale) {
    auto p = power_of_ten(value.scale - scale);
    if (!p || *p > static_cast<u128>(kU128Max >> 1)) return false;
    if (__builtin_mul_overflow(acc, static_cast<i128>(*p), &acc)) return false;
    scale = value.scale;
  } else if (value.scale < scale) {
    auto p = power_of_ten(scale - value.scale);
    if (!p || *p > static_cast<u128>(kU128Max >> 1)) return false;
    if (__builtin_mul_overflow(v, static_cast<i128>(*p), &v)) return false;
  }
  if (__builtin_add_overflow(acc, v, &acc)) return false;
  sum.mantissa = acc;
  sum.scale = scale;
  return true;
}

std::optional<Decimal> exact_sum_value(const ExactSum& sum) {
  return decimal_from_i128(sum.mantissa, sum.scale);
}

std::optional<Decimal> exact_average(const ExactSum& sum, std::uint64_t count,
                                     std::uint32_t scale) {
  if (count == 0 || scale > kMaxDecimalScale) return std::nullopt;
  const u128 m = magnitude(sum.mantissa);
  const u128 n = count;
  u128 q = m / n;
  u128 r = m % n;
  if (scale >= sum.scale) {
    // Long division: one more digit of the quotient per step, then the first dropped digit.
    for (std::uint32_t i = sum.scale; i < scale; ++i) {
      if (q >= kDecimalMantissaLimit) return std::nullopt;  // only grows from here
      r *= 10;                                              // r < n <= 2^64, so no overflow
      q = q * 10 + r / n;
      r %= n;
    }
    if ((r * 10) / n >= 5) ++q;
  } else {
    // The first dropped digit is the leading digit of q mod 10^d: the remainder r / n only adds a
    // fraction below one unit of the last place, and 10^d is even.
    u128 divisor = *power_of_ten(sum.scale - scale);
    u128 rest = q % divisor;
    q /= divisor;
    if (rest >= divisor - rest) ++q;
  }
  if (q >= kDecimalMantissaLimit) return std::nullopt;
  return Decimal{q, sum.mantissa < 0 && q != 0, scale};
}

}  // namespace lorvex::table
