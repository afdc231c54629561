// Recognising RFC 3339 timestamps ("2026-05-12T08:30:00Z", "2026-05-12 08:30:00.5+08:00").
//
// Accepted: a four-digit year, month and day that exist in the proleptic Gregorian calendar, a
// "T", "t" or blank separator, hours 00-23, minutes 00-59, seconds 00-60 (a leap second), an
// optional fraction of one or more digits, and "Z", "z" or an offset of +HH:MM or -HH:MM (hours
// 00-23, minutes 00-59). Nothing may precede or follow.
#pragma once

#include <string_view>

namespace lorvex::helpers {

bool is_rfc3339_timestamp(std::string_view text);

}  // namespace lorvex::helpers
