// Crawl field derivation and value normalisation.
#include "infra/dataset/crawl_fields.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/helpers/unicode_text.h"
#include "infra/dataset/dataset_write.h"

namespace lorvex::dataset {
namespace {

using nlohmann::json;

constexpr std::string_view kIdeographicComma = "\xE3\x80\x81";  // U+3001

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), which gives one per
// character: six bytes of two Chinese characters count as 2.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char ch : utf8)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

// Reads exactly `min`..`max` ASCII digits at `pos`.
std::optional<int> read_digits(std::string_view s, std::size_t& pos, std::size_t min,
                               std::size_t max) {
  // `pos` moves past the digits read even when there are too few, so after a failure the caller
  // must give up or start again from its own position.
  std::size_t start = pos;
  int value = 0;
  while (pos < s.size() && pos - start < max && s[pos] >= '0' && s[pos] <= '9')
    value = value * 10 + (s[pos++] - '0');
  if (pos - start < min) return std::nullopt;
  return value;
}

bool expect_char(std::string_view s, std::size_t& pos, char ch) {
  if (pos >= s.size() || s[pos] != ch) return false;
  ++pos;
  return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool real_date(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // The check above keeps the index within 0 to 11. February gets its extra day here: 2024-02-29
  // passes as 29 <= 28 + 1, 2023-02-29 does not.
  return d <= kDays[m - 1] + (m == 2 && is_leap(y) ? 1 : 0);
}

// "%Y-%m-%d" at `pos`: a four-digit year, a month and a day of one or two digits, a real date.
bool read_date(std::string_view s, std::size_t& pos, bool two_digit_parts) {
  auto y = read_digits(s, pos, 4, 4);
  if (!y || !expect_char(s, pos, '-')) return false;
  // The loose form lets 2024-3-5 through; with `two_digit_parts` it has to be 2024-03-05.
  auto m = read_digits(s, pos, two_digit_parts ? 2 : 1, 2);
  if (!m || !expect_char(s, pos, '-')) return false;
  auto d = read_digits(s, pos, two_digit_parts ? 2 : 1, 2);
  return d && real_date(*y, *m, *d);
}

// "HH:MM" and, when `seconds`, ":SS" at `pos`.
bool read_time(std::string_view s, std::size_t& pos, bool seconds, bool two_digit_parts) {
  const std::size_t min = two_digit_parts ? 2 : 1;
  auto h = read_digits(s, pos, min, 2);
  if (!h || *h > 23 || !expect_char(s, pos, ':')) return false;
  auto m = read_digits(s, pos, min, 2);
  if (!m || *m > 59) return false;
  // Whatever follows the minutes is left unread, so the caller has to check that the text ends
  // there.
  if (!seconds) return true;
  if (!expect_char(s, pos, ':')) return false;
  auto sec = read_digits(s, pos, min, 2);
  // 60 is let through for a leap second, at any hour and minute.
  return sec && *sec <= 60;
}

bool is_plain_date(std::string_view s) {
  std::size_t pos = 0;
  // The end check refuses a date with anything behind it, such as a time.
  return read_date(s, pos, false) && pos == s.size();
}

// RFC 3339: date "T" time with seconds, an optional fraction, and "Z" or a numeric offset.
bool is_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  if (!read_date(s, pos, true)) return false;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return false;
  ++pos;
  if (!read_time(s, pos, true, true)) return false;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (!read_digits(s, pos, 1, std::string_view::npos)) return false;
  }
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return pos + 1 == s.size();
  // The zone is mandatory: a text that ends after the seconds or the fraction is refused here.
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  ++pos;
  auto oh = read_digits(s, pos, 2, 2);
  if (!oh || *oh > 23 || !expect_char(s, pos, ':')) return false;
  auto om = read_digits(s, pos, 2, 2);
  return om && *om <= 59 && pos == s.size();
}

// Accepts three forms: RFC 3339, "2024-3-5 9:05:00" with a space and seconds, and "2024-3-5T9:05"
// with a T and no seconds. A T form with seconds therefore needs a zone: 2024-03-05T09:05:00
// matches none of them.
bool is_date_time(std::string_view s) {
  if (is_rfc3339(s)) return true;
  std::size_t pos = 0;
  if (read_date(s, pos, false) && expect_char(s, pos, ' ') && read_time(s, pos, true, false) &&
      pos == s.size())
    return true;
  // The attempt before has moved `pos`, so this one starts over.
  pos = 0;
  return read_date(s, pos, false) && expect_char(s, pos, 'T') && read_time(s, pos, false, false) &&
         pos == s.size();
}

// Parses the digits as an unsigned magnitude and applies the sign afterwards, so that the lowest
// 64-bit value, whose magnitude is one above the highest, can be read too.
std::optional<std::int64_t> integer_text(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char ch : digits)
    if (ch < '0' || ch > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  // Negating kMax + 1 as a signed number would overflow, so the minimum is returned directly.
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
}

// A decimal or exponent number text (an optional sign, digits with an optional point, an
// optional exponent); names of infinity or not-a-number are not numbers here.
std::optional<double> decimal_text(std::string_view s) {
  std::string_view body = s;
  // std::from_chars takes a leading minus but no plus.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  // std::from_chars would also read "inf" and "nan"; limiting the characters first keeps them out.
  for (char ch : body) {
    const bool allowed =
        (ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' || ch == '-';
    if (!allowed) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The end check refuses text that is a number only at its start: "1.2.3" stops after 1.2.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// Value and label both match, and the first fitting choice in field order wins. The pointer leads
// into `field` and lives no longer than it.
const FieldChoice* match_choice(const CrawlField& field, std::string_view item) {
  for (const auto& choice : field.choices)
    if (choice.value == item || choice.label == item) return &choice;
  return nullptr;
}

std::optional<json> trimmed_text(const json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view t = helpers::trim_white_space(value.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return json(std::string(t));
}

// Turns one extracted value into the form to be written, by field type. None means refused, which
// makes normalize_crawl_values refuse the whole record; a type without a branch, such as upload,
// ends there too.
std::optional<json> normalize_value(const CrawlField& field, const json& value) {
  const std::string& type = field.type;
  if (type == "text" || type == "long_text" || type == "email" || type == "phone") {
    auto text = trimmed_text(value);
    if (!text || scalar_count(text->get_ref<const std::string&>()) > kCrawlTextLimit)
      return std::nullopt;
    return text;
  }
  if (type == "date" || type == "datetime") {
    auto text = trimmed_text(value);
    if (!text) return std::nullopt;
    const std::string& t = text->get_ref<const std::string&>();
    if (!(type == "date" ? is_plain_date(t) : is_date_time(t))) return std::nullopt;
    return text;
  }
  if (type == "integer") {
    if (value.is_number_integer()) {
      // An unsigned JSON number also counts as an integer, and one above the signed maximum would
      // change its value in the conversion below.
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      return json(value.get<std::int64_t>());
    }
    // A JSON number with a fraction part, even 3.0, is no integer and ends here.
    if (!value.is_string()) return std::nullopt;
    auto n = integer_text(helpers::trim_white_space(value.get_ref<const std::string&>()));
    if (!n) return std::nullopt;
    return json(*n);
  }
  if (type == "decimal") {
    double d = 0;
    if (value.is_number()) {
      // JSON integers are welcome too and become doubles: 5 turns into 5.0.
      d = value.get<double>();
    } else if (value.is_string()) {
      auto parsed = decimal_text(helpers::trim_white_space(value.get_ref<const std::string&>()));
      if (!parsed) return std::nullopt;
      d = *parsed;
    } else {
      return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return json(d);
  }
  if (type == "boolean") {
    if (value.is_boolean()) return value;
    if (!value.is_string()) return std::nullopt;
    std::string_view t = helpers::trim_white_space(value.get_ref<const std::string&>());
    if (t == "true") return json(true);
    if (t == "false") return json(false);
    return std::nullopt;
  }
  if (type == "select") {
    auto text = trimmed_text(value);
    if (!text) return std::nullopt;
    const FieldChoice* choice = match_choice(field, text->get_ref<const std::string&>());
    if (!choice) return std::nullopt;
    // A matched label is replaced by its value: with the choice {"a", "A"}, the text "A" is
    // written as "a".
    return json(choice->value);
  }
  if (type == "multi_select") {
    std::vector<std::string> items;
    // Array elements that are blank or no strings are skipped, but one that matches no choice
    // refuses the whole value. Elements are matched whole, so a label with a comma in it works in
    // an array and not in a string, which is split at its commas.
    if (value.is_array()) {
      for (const auto& item : value)
        if (auto t = trimmed_text(item)) items.push_back(t->get<std::string>());
    } else if (value.is_string()) {
      items = split_choice_values(value.get_ref<const std::string&>());
    } else {
      return std::nullopt;
    }
    if (items.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const FieldChoice* choice = match_choice(field, items[i]);
      if (!choice) return std::nullopt;
      if (i > 0) joined += ',';
      joined += choice->value;
    }
    return json(std::move(joined));
  }
  return std::nullopt;
}

}  // namespace

// One separator serves the whole text, and the ASCII comma goes first: a text with both kinds is
// cut at the ASCII commas only.
std::vector<std::string> split_choice_values(std::string_view text) {
  std::string_view separator;
  if (text.find(',') != std::string_view::npos) {
    separator = ",";
  } else if (text.find(kIdeographicComma) != std::string_view::npos) {
    separator = kIdeographicComma;
  } else {
    // Without a separator there is always one element, an empty one for blank text; the loop below
    // drops empty pieces instead, so ",a,,b," gives a and b.
    return {std::string(helpers::trim_white_space(text))};
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    std::string_view piece = helpers::trim_white_space(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  return out;
}

std::vector<CrawlField> crawl_fields_from_schema(std::span<const DatasetField> fields) {
  std::vector<CrawlField> out;
  out.reserve(fields.size());
  for (const auto& field : fields) {
    // Uploads are never writable here, as normalize_value has no branch for them.
    out.push_back(CrawlField{field.code, field.name, field.type, field.required,
                             is_editable_field(field) && field.type != "upload", field.choices});
  }
  return out;
}

// All or nothing: one writable field with a bad value refuses the record, even if the field is
// optional. A null is such a value, so a required field given as null reports kDatasetInvalid, not
// kCrawlerRequiredMissing.
std::expected<json, DatasetCode> normalize_crawl_values(std::span<const CrawlField> fields,
                                                        const json& extracted) {
  if (!extracted.is_object()) return std::unexpected(DatasetCode(kDatasetInvalid));
  json out = json::object();
  for (const auto& [key, value] : extracted.items()) {
    const CrawlField* field = nullptr;
    for (const auto& f : fields) {
      if (f.code == key && f.writable) {
        field = &f;
        break;
      }
    }
    // Keys that name no field, or one that is not writable, are dropped without an error.
    if (!field) continue;
    auto normalised = normalize_value(*field, value);
    if (!normalised) return std::unexpected(DatasetCode(kDatasetInvalid));
    out[key] = std::move(*normalised);
  }
  // Checked against the output, once all values are in; a required field that is not writable is
  // not asked for, since its value could never get there.
  for (const auto& f : fields)
    if (f.required && f.writable && !out.contains(f.code))
      return std::unexpected(DatasetCode(kCrawlerRequiredMissing));
  return out;
}

}  // namespace lorvex::dataset
