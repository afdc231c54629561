/*
 * Turns a double into plain decimal text, trying an integer path first and fixed notation for the
 * remaining finite values.
 */
#include "core/chat/number_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace lorvex::chat {

std::string format_number(double x) {
  // The bound keeps the cast inside int64 and sends NaN and infinity on to their own branches.
  if (std::fabs(x) < 1e15 && x == std::trunc(x))
    return fmt::format("{}", static_cast<std::int64_t>(x));
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  double lg = std::floor(std::log10(std::fabs(x)));
  // Decimal places: 1/3 has lg -1 and gets 12, 123.456 has lg 2 and gets 9.
  double d = std::isnan(lg) ? 11.0 : std::clamp(11.0 - lg, 0.0, 340.0);
  std::string text = fmt::format("{:.{}f}", x, static_cast<int>(d));
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    while (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace lorvex::chat
