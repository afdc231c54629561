// Recognising and reading RFC 3339 timestamps ("2026-05-12T08:30:00Z", "2026-05-12
// 08:30:00.5+08:00").
//
// Accepted: a four-digit year, month and day that exist in the proleptic Gregorian calendar, a
// "T", "t" or blank separator, hours 00-23, minutes 00-59, seconds 00-60 (a leap second), an
// optional fraction of one or more digits, and "Z", "z" or an offset of +HH:MM or -HH:MM (hours
// 00-23, minutes 00-59). Nothing may precede or follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lorvex::helpers {

bool is_rfc3339_timestamp(std::string_view text);

// The instant a timestamp accepted above names, in milliseconds since the Unix epoch (a fraction
// beyond milliseconds is dropped, a leap second counts as the next second); none for a text the
// recogniser refuses.
std::optional<std::int64_t> rfc3339_unix_millis(std::string_view text);

}  // namespace lorvex::helpers
