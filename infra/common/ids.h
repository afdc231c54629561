// Record ids and timestamps shared by every store: version 4 UUIDs in lower-case hyphenated form,
// and UTC times written as SQLite's strftime('%Y-%m-%dT%H:%M:%fZ') does.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lorvex::common {

std::string new_uuid_v4();
// "2026-12-16T21:06:42.123Z"
std::string utc_timestamp(std::chrono::system_clock::time_point t);
std::string utc_now();
// Milliseconds since the Unix epoch.
long long unix_millis_now();
// Whole seconds since the Unix epoch.
inline std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace lorvex::common
