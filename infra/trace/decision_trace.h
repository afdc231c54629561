// The decision trace of chat turns: one line per routing decision or history-compaction event
// in "decision-trace.log" of the app home's "logs" folder, beside the main log and rotated like
// it. Tracing is best effort: without an app home, or when the file cannot be written, the line
// is lost silently and the turn goes on.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace lorvex::trace {

inline constexpr std::string_view kDecisionTraceFile = "decision-trace.log";

// Appends "<local time> <event>"; the event is written as given (a line feed inside it makes
// two physical lines).
void append_decision_trace(std::string_view event);

// RFC 3339 local time with the local offset ("+08:00", never "Z"); fractional seconds only when
// not zero, in 3, 6 or 9 digits, the fewest that show every non-zero digit.
std::string rfc3339_local_time(std::chrono::system_clock::time_point t);

}  // namespace lorvex::trace
