// Text codec conversions: see text_codec.h.
#include "core/chat/text_codec.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

#include "core/helpers/base64.h"

namespace lorvex::chat {
namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Days from 1970-01-01 to the civil date, and back (proleptic Gregorian, any year).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Shifts the start of the year to 1 March, so that a leap day comes last and cannot move the
  // months before it. January and February count towards the previous year.
  y -= m <= 2;
  // Floor division, since C++ rounds towards zero: y = -1 gives (-1 - 399) / 400 = -1, which keeps
  // yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. With March as month 0, (153 * month + 2) / 5 is the number of days before
  // the month: 0 for March, 155 / 5 = 31 for April, 1532 / 5 = 306 for January.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the distance from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 itself era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before the division by 365, or the last day of an era would spill into
  // a year 400: doe = 146096 gives (146096 - 100 + 4 - 1) / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // March-based months 10 and 11 are January and February, and for these the returned year goes up
  // by one, undoing the shift in days_from_civil.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs m from 1 to 12, because it indexes the table; take_date_days tests the month before it
  // calls this.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' ||
                        v.front() == '\r' || v.front() == '\f' || v.front() == '\v'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' ||
                        v.back() == '\r' || v.back() == '\f' || v.back() == '\v'))
    v.remove_suffix(1);
  return v;
}

// Exactly `n` decimal digits at the front of `s`, consumed.
std::optional<unsigned> take_digits(std::string_view& s, std::size_t n) {
  // On failure `s` stays as it was: the prefix is removed only once the n digits have been read.
  // Signs and spaces do not count as digits.
  if (s.size() < n) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  s.remove_prefix(n);
  return value;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// "YYYY-MM-DD" at the front (four-digit year, two-digit month and day), a real calendar date.
std::optional<std::int64_t> take_date_days(std::string_view& s) {
  // A failure part-way leaves `s` partly consumed, so a caller that wants to try another form must
  // start from a fresh view.
  auto y = take_digits(s, 4);
  if (!y || !take(s, '-')) return std::nullopt;
  auto m = take_digits(s, 2);
  if (!m || !take(s, '-')) return std::nullopt;
  auto d = take_digits(s, 2);
  if (!d || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
  return days_from_civil(*y, *m, *d);
}

std::optional<std::int64_t> rfc3339_to_unix(std::string_view s) {
  auto days = take_date_days(s);
  // A bare date stops here, with nothing left for the separator; rfc3339_or_date_to_unix then
  // reads it in its second attempt.
  if (!days || s.empty() || (s.front() != 'T' && s.front() != 't' && s.front() != ' ')) {
    return std::nullopt;
  }
  s.remove_prefix(1);
  auto hh = take_digits(s, 2);
  if (!hh || !take(s, ':')) return std::nullopt;
  auto mm = take_digits(s, 2);
  if (!mm || !take(s, ':')) return std::nullopt;
  auto ss = take_digits(s, 2);
  if (!ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  if (take(s, '.')) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // A point must be followed by at least one digit. The digits are skipped without rounding.
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
  }
  std::int64_t offset = 0;
  if (take(s, 'Z') || take(s, 'z')) {
    offset = 0;
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    const bool negative = s.front() == '-';
    s.remove_prefix(1);
    auto oh = take_digits(s, 2);
    if (!oh || !take(s, ':')) return std::nullopt;
    auto om = take_digits(s, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset says how far local time is ahead of UTC, so it is subtracted at the end:
    // 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
    offset = (negative ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  // A leap second counts as the last second of its minute.
  const std::int64_t second = std::min<unsigned>(*ss, 59);
  return *days * 86400 + *hh * 3600 + *mm * 60 + second - offset;
}

}  // namespace

std::string base64_encode_standard(std::string_view bytes) {
  return helpers::base64_encode(bytes, helpers::Base64Alphabet::Standard, true);
}

std::expected<std::string, std::string> base64_decode_canonical(std::string_view text) {
  // Symbols up to the first '=', then nothing but padding.
  std::size_t symbols = text.find('=');
  if (symbols == std::string_view::npos) symbols = text.size();
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) < 0)
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  // A symbol after padding is reported as a misplaced '=', at the offset of the first one: "QQ=A"
  // gives symbol 61, offset 2.
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=') {
      return std::unexpected(
          fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>('='), symbols));
    }
  }
  // One leftover symbol carries six bits, too few for a byte. This comes before the padding test,
  // so "A===" reports length 1 and not bad padding.
  if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
  const std::size_t padding = text.size() - symbols;
  // Two leftover symbols need two '=', three need one and none needs none. Empty text passes and
  // decodes to nothing.
  if (padding != (4 - symbols % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  if (symbols % 4 != 0) {
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    // Two leftover symbols hold 12 bits for one byte, leaving 4 spare; three hold 18 bits for two
    // bytes, leaving 2. Spare bits must be zero, so that one byte string has one encoding: "QQ=="
    // passes (16 & 15 = 0), "QR==" fails (17 & 15 = 1).
    const int mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if ((symbol_value(last) & mask) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
    }
  }
  // Checked above: the strict decoder accepts it.
  const auto bytes = helpers::base64_decode(text, helpers::Base64Alphabet::Standard, true);
  if (!bytes) return std::unexpected(std::string("Invalid padding"));
  return std::string(bytes->begin(), bytes->end());
}

std::expected<void, std::string> check_utf8_text(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; they end in
    // the error branch with stray continuation bytes and bytes above F4.
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      // The narrowed second byte excludes overlong forms (after E0 and F0), surrogates (after ED)
      // and code points above U+10FFFF (after F4).
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return std::unexpected(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
    }
    // The second byte has its own range; the later ones are plain continuation bytes.
    for (std::size_t k = 1; k < width; ++k) {
      // Reached only when the bytes present so far were valid: E2 82 at the end of the text is
      // incomplete, while E2 28 is already invalid at its second byte.
      if (i + k >= n)
        return std::unexpected(fmt::format("incomplete utf-8 byte sequence from index {}", i));
      const unsigned char c = at(i + k);
      // On failure k is the number of good bytes before the bad one: E2 82 41 is reported as a
      // sequence of 2 bytes.
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok)
        return std::unexpected(
            fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i));
    }
    i += width;
  }
  return {};
}

std::expected<std::string, UnixTimeError> unix_to_rfc3339(std::string_view text) {
  text = trim(text);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t seconds = 0;
  if (digits.empty() || digits.front() == '+')
    return std::unexpected(UnixTimeError::not_an_integer);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // The number must fill the trimmed text, so "12x" fails. A value too large for 64 bits also ends
  // here, as not_an_integer and not as out_of_range.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(UnixTimeError::not_an_integer);
  }
  // Years the calendar of date-times covers: about 262,000 years either side of year 0.
  constexpr std::int64_t kMaxDays = 95'000'000;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division rounds towards zero, so times before 1970 need a borrowed day: -1 gives day 0 and
  // rest -1, corrected to day -1 and rest 86399, which prints as 1969-12-31T23:59:59+00:00.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  if (days > kMaxDays || days < -kMaxDays) return std::unexpected(UnixTimeError::out_of_range);
  const Civil c = civil_from_days(days);
  // Years outside 0 to 9999 carry a sign, such as "+10000" or "-0001". rfc3339_to_unix reads plain
  // four-digit years only, so those do not read back.
  const std::string year =
      c.year >= 0 && c.year <= 9999 ? fmt::format("{:04}", c.year) : fmt::format("{:+05}", c.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, c.month, c.day, rest / 3600,
                     rest % 3600 / 60, rest % 60);
}

std::optional<std::int64_t> rfc3339_or_date_to_unix(std::string_view text) {
  text = trim(text);
  if (auto t = rfc3339_to_unix(text)) return t;
  // Starts again from the whole text, and the date must then use it up: "1970-01-02" gives 86400,
  // but a date followed by a malformed time gives nothing.
  std::string_view s = text;
  auto days = take_date_days(s);
  if (!days || !s.empty()) return std::nullopt;
  return *days * 86400;
}

}  // namespace lorvex::chat
