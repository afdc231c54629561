// The RFC 3339 recogniser: a fixed-position scan; no allocation, no locale.
#include "core/helpers/rfc3339.h"

namespace lorvex::helpers {
namespace {

// Reads exactly `count` ASCII digits from `at`, so "05" gives 0 * 10 + 0 and then 0 * 10 + 5 = 5.
// A range running past the end fails before `value` is touched; a non-digit fails with a partial
// number left in it.
bool digits(std::string_view s, std::size_t at, std::size_t count, int& value) {
  if (at + count > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must be 1 to 12 because it indexes the table. 2000 is a leap year through the 400 rule,
// 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool is_rfc3339_timestamp(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test comes before the separators are indexed: 19 characters cover everything through
  // the seconds, so every fixed position up to s[18] exists.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day)) {
    return false;
  }
  // The month range is tested first, so the short-circuit keeps days_in_month from indexing
  // outside its table.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return false;
  }
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    // `start` marks the first position after the dot; if the scan has not moved past it, the
    // fraction has no digits, as in "00.Z".
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  // A zone is mandatory, so a text ending after the seconds or fraction is refused.
  if (at == s.size()) return false;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  int off_h = 0, off_m = 0;
  if (!digits(s, at + 1, 2, off_h) || at + 3 >= s.size() || s[at + 3] != ':' ||
      !digits(s, at + 4, 2, off_m)) {
    return false;
  }
  return at + 6 == s.size() && off_h <= 23 && off_m <= 59;
}

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil-days algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted by 399 to round down: y = -1
  // gives -400 / 400 = -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March = 0, which puts the leap day last in the shifted year. For 1970-01-01,
  // y is 1969, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> rfc3339_unix_millis(std::string_view s) {
  // This check lets the code below ignore the results of digits and read s[19], since an accepted
  // text has a zone after the seconds.
  if (!is_rfc3339_timestamp(s)) return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  digits(s, 0, 4, year);
  digits(s, 5, 2, month);
  digits(s, 8, 2, day);
  digits(s, 11, 2, hour);
  digits(s, 14, 2, minute);
  digits(s, 17, 2, second);
  std::size_t at = 19;
  int millis = 0;
  if (s[at] == '.') {
    ++at;
    // `place` goes 100, 10, 1, 0, so ".5" gives 500 and ".1239" gives 123.
    int place = 100;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      millis += (s[at] - '0') * place;
      place /= 10;
      ++at;
    }
  }
  std::int64_t offset_minutes = 0;
  if (s[at] == '+' || s[at] == '-') {
    int off_h = 0, off_m = 0;
    digits(s, at + 1, 2, off_h);
    digits(s, at + 4, 2, off_m);
    offset_minutes = (off_h * 60 + off_m) * (s[at] == '-' ? -1 : 1);
  }
  const std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t seconds =
      days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

}  // namespace lorvex::helpers
