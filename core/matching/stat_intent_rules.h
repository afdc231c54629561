// The statistics-intent rules of the table engine: eight fixed patterns over an ASCII-lower-cased
// question (totals, averages, extremes and rankings, shares, counts, grouped figures, period
// changes, English keywords). Built once on first use, then shared read-only.
#pragma once

#include <span>

namespace re2 {
class RE2;
}

namespace lorvex::matching {

// In rule order. A pattern that fails to compile stops the program ("STAT_INTENT_RULES must
// compile"); with the fixed patterns that cannot happen.
std::span<const re2::RE2* const> STAT_INTENT_RULES();

}  // namespace lorvex::matching
