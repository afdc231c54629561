// Decision trace lines. Nothing here fails: every error ends in a silently dropped line.
#include "infra/trace/decision_trace.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "infra/trace/log_appender.h"

namespace lorvex::trace {

// Builds a time-stamped line and hands it to the shared log appender. The stamp splits the time
// point into whole seconds, which the C calendar functions turn into local time, and a nanosecond
// remainder, which becomes the optional fraction.
std::string rfc3339_local_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
  // duration_cast rounds toward zero, so 0.25 s before the epoch gives 0 s and -250000000 ns;
  // borrowing a second makes it -1 s and 750000000 ns.
  if (nanos < 0) {  // times before 1970 count their fraction upwards
    nanos += 1000000000;
    secs -= seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&whole, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  if (nanos != 0) {
    char frac[16];
    // Tries the coarsest unit first: 250000000 prints as .250, while 120000 is no whole
    // millisecond and prints as .000120.
    if (nanos % 1000000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
    } else if (nanos % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    }
    out += frac;
  }
  const long offset = local.tm_gmtoff;
  // The sign is taken off before dividing so that both fields stay positive: -19800 gives 5 and
  // 30, printed as -05:30.
  const long magnitude = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                     (magnitude % 3600) / 60);
  return out;
}

void append_decision_trace(std::string_view event) {
  auto folder = logs_dir();
  if (!folder) return;
  std::string line = rfc3339_local_time(std::chrono::system_clock::now());
  line += ' ';
  line += event;
  (void)append_log_line(*folder, kDecisionTraceFile, line);
}

}  // namespace lorvex::trace
