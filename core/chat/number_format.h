// The one number-to-text rule of calculated answers (calculator, unit conversion).
//
// Whole numbers below 10^15 are written as integers; everything else gets twelve significant
// digits in fixed notation with trailing zeros removed, so 0.1 + 0.2 reads 0.3 and 1/3 reads
// 0.333333333333. The text never uses exponent notation.
#pragma once

#include <string>

namespace lorvex::chat {

std::string format_number(double x);

}  // namespace lorvex::chat
