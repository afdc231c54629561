// Text rules of the configuration code. Everything here is pure and allocation-light; the
// integer and number grammars are checked by hand first so that the standard converters only
// ever see texts they read the same way on every platform.
#include "infra/config/value_text.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/helpers/unicode_text.h"

namespace lorvex::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  return helpers::trim_white_space(text);
}

std::string ascii_lower(std::string_view text) { return helpers::ascii_lower(text); }

bool ascii_iequals(std::string_view a, std::string_view b) { return helpers::ascii_iequals(a, b); }

std::optional<std::uint64_t> parse_unsigned_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> parse_float_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity();
  }
  if (ascii_iequals(text, "nan")) return std::numeric_limits<float>::quiet_NaN();

  // digits [. digits] [(e|E) [+|-] digits], with at least one mantissa digit.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
      if (exponent < 1000000) exponent = exponent * 10 + (text[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  float value = 0;
  auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Decide overflow or underflow from the decimal magnitude of the mantissa and exponent.
    long long magnitude = exponent;
    std::size_t lead = 0;
    while (lead < int_digits && text[lead] == '0') ++lead;
    if (lead < int_digits) {
      magnitude += static_cast<long long>(int_digits - lead);
    } else {
      std::size_t k = int_digits + 1;  // first fraction digit
      long long zeros = 0;
      while (k < text.size() && text[k] == '0') ++k, ++zeros;
      magnitude -= zeros;
    }
    value = magnitude > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace lorvex::config
