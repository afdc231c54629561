// Dataset field kinds and value texts; see field_values.h.
#include "infra/dataset/field_values.h"

#include <array>
#include <charconv>

#include "core/helpers/rfc3339.h"
#include "core/helpers/unicode_text.h"
#include "infra/dataset/crawl_fields.h"

namespace lorvex::dataset {
namespace {

using nlohmann::json;

// Renderers have three results: text, std::monostate for a value with nothing to show, and
// NotRenderable for a value of the wrong kind. Only the last one lets dataset_record_from_row try
// the upload name.
RenderedValue text_or_empty(std::string_view text) {
  std::string_view t = helpers::trim_white_space(text);
  if (t.empty()) return std::monostate{};
  return std::string(t);
}

std::string plain_number(const json& v) {
  // Integers skip the conversion to double, which would round values beyond 2^53.
  if (v.is_number_integer()) return v.dump();
  // Fixed notation can need over 300 characters for very large or very small doubles, and 400
  // holds them all. It writes 1e-7 as 0.0000001 and 3.0 as 3.
  char buffer[400];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, v.get<double>(), std::chars_format::fixed);
  if (ec != std::errc()) return v.dump();
  return std::string(buffer, end);
}

RenderedValue render_text(const json& v, const DatasetField&) {
  if (v.is_string()) return text_or_empty(v.get_ref<const std::string&>());
  // Numbers in text fields keep their JSON form, so 3.0 shows as "3.0" here but as "3" in a
  // decimal field.
  if (v.is_number()) return v.dump();
  return NotRenderable{};
}

RenderedValue render_number(const json& v, const DatasetField&) {
  if (v.is_number()) return plain_number(v);
  if (v.is_string()) return text_or_empty(v.get_ref<const std::string&>());
  return NotRenderable{};
}

RenderedValue render_boolean(const json& v, const DatasetField&) {
  if (v.is_boolean()) return std::string(v.get<bool>() ? "是" : "否");
  // Only the exact words "true" and "false" count, after trimming; "yes" or the number 1 is not
  // renderable.
  if (v.is_string()) {
    std::string_view t = helpers::trim_white_space(v.get_ref<const std::string&>());
    if (t == "true") return std::string("是");
    if (t == "false") return std::string("否");
  }
  return NotRenderable{};
}

// Fails when the range runs past the end, so a caller may index inside a range that has passed.
bool digits_at(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Does no checking of its own: the range must have passed digits_at first.
int number_at(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

RenderedValue render_date(const json& v, const DatasetField&) {
  if (!v.is_string()) return NotRenderable{};
  std::string_view t = helpers::trim_white_space(v.get_ref<const std::string&>());
  if (t.empty()) return std::monostate{};
  // The text must begin with a date in the form 2026-05-01, and whatever follows is dropped. The
  // mask test refuses a cut in front of a UTF-8 continuation byte, which would split a character.
  // Month and day go through a number to lose their leading zeros, giving 2026年5月1日.
  if (digits_at(t, 0, 4) && t.size() >= 10 && t[4] == '-' && digits_at(t, 5, 2) && t[7] == '-' &&
      digits_at(t, 8, 2) &&
      (t.size() == 10 || (static_cast<unsigned char>(t[10]) & 0xC0) != 0x80)) {
    return std::string(t.substr(0, 4)) + "年" + std::to_string(number_at(t, 5, 2)) + "月" +
           std::to_string(number_at(t, 8, 2)) + "日";
  }
  // Text that is not a date is shown as it is, so "soon" stays readable.
  return std::string(t);
}

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string date_time_text(int year, int month, int day, int hour, int minute) {
  return std::to_string(year) + "年" + std::to_string(month) + "月" + std::to_string(day) + "日 " +
         two(hour) + ":" + two(minute);
}

// "%Y-%m-%d %H:%M:%S" or "%Y-%m-%dT%H:%M" with their parts in range.
bool local_date_time(std::string_view t, bool seconds, char separator) {
  // The two lengths are those of the full patterns. Requiring the exact size first keeps the fixed
  // positions below inside the text.
  const std::size_t size = seconds ? 19 : 16;
  if (t.size() != size || !digits_at(t, 0, 4) || t[4] != '-' || !digits_at(t, 5, 2) ||
      t[7] != '-' || !digits_at(t, 8, 2) || t[10] != separator || !digits_at(t, 11, 2) ||
      t[13] != ':' || !digits_at(t, 14, 2)) {
    return false;
  }
  // A value of 60 is let through for leap seconds.
  if (seconds && (t[16] != ':' || !digits_at(t, 17, 2) || number_at(t, 17, 2) > 60)) return false;
  const int month = number_at(t, 5, 2), day = number_at(t, 8, 2);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && number_at(t, 11, 2) <= 23 &&
         number_at(t, 14, 2) <= 59;
}

RenderedValue render_datetime(const json& v, const DatasetField&) {
  if (!v.is_string()) return NotRenderable{};
  std::string_view t = helpers::trim_white_space(v.get_ref<const std::string&>());
  if (t.empty()) return std::monostate{};
  // All three accepted forms have the year to the minute at the same positions, so one set of
  // offsets reads each of them.
  if (helpers::is_rfc3339_timestamp(t) || local_date_time(t, true, ' ') ||
      local_date_time(t, false, 'T')) {
    // Written in its own offset: the fields as they stand.
    return date_time_text(number_at(t, 0, 4), number_at(t, 5, 2), number_at(t, 8, 2),
                          number_at(t, 11, 2), number_at(t, 14, 2));
  }
  return std::string(t);
}

// Finds the label of a single choice, for select fields and for each element of a multi-select
// array. A text that matches no option is shown as itself.
RenderedValue choice_label_of(const json& choice, std::span<const FieldChoice> options) {
  if (choice.is_string()) {
    return text_or_empty(
        option_label_of(helpers::trim_white_space(choice.get_ref<const std::string&>()), options));
  }
  // The object's own label wins over its id. With {"id": 1} the id becomes "1" and is looked up
  // among the options, giving "One". An object with neither shows nothing, but it is not
  // NotRenderable, so its "name" is never tried.
  if (choice.is_object()) {
    if (auto label = choice.find("label"); label != choice.end() && label->is_string()) {
      std::string_view t = helpers::trim_white_space(label->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    }
    auto id = choice.find("id");
    if (id == choice.end()) return std::monostate{};
    auto text = json_value_text(*id);
    if (!text) return std::monostate{};
    return text_or_empty(option_label_of(helpers::trim_white_space(*text), options));
  }
  return NotRenderable{};
}

RenderedValue render_select(const json& v, const DatasetField& field) {
  return choice_label_of(v, field.choices);
}

RenderedValue joined(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) {
    // Skipping empty labels avoids a doubled or dangling separator.
    if (l.empty()) continue;
    if (!out.empty()) out += "、";
    out += l;
  }
  if (out.empty()) return std::monostate{};
  return out;
}

RenderedValue render_multi_select(const json& v, const DatasetField& field) {
  std::vector<std::string> labels;
  if (v.is_array()) {
    for (const auto& e : v) {
      RenderedValue r = choice_label_of(e, field.choices);
      // One element of the wrong kind rejects the whole array, so ["1", 2] does not appear as a
      // partial list. Elements with nothing to show are merely skipped.
      if (std::holds_alternative<NotRenderable>(r)) return NotRenderable{};
      if (const auto* s = std::get_if<std::string>(&r)) labels.push_back(*s);
    }
    return joined(labels);
  }
  if (v.is_string()) {
    // A string holds several choices: "1、2" and "1, x" are both split, and each part is looked up
    // by itself, so the second gives "One、x".
    for (const auto& item : split_choice_values(v.get_ref<const std::string&>())) {
      labels.push_back(option_label_of(item, field.choices));
    }
    return joined(labels);
  }
  return NotRenderable{};
}

// An object is shown by its label alone. There are no options to look an id up in, so one without
// a text label gives an empty cell.
RenderedValue render_person(const json& v, const DatasetField&) {
  if (v.is_string()) return text_or_empty(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (auto label = v.find("label"); label != v.end() && label->is_string()) {
      return text_or_empty(label->get_ref<const std::string&>());
    }
    return std::monostate{};
  }
  return NotRenderable{};
}

// Refusing each value is what leads dataset_record_from_row to upload_fallback, where the file
// name is found.
RenderedValue render_upload(const json&, const DatasetField&) { return NotRenderable{}; }

constexpr std::array<std::string_view, 4> kTextTypes = {"text", "long_text", "email", "phone"};
constexpr std::array<std::string_view, 2> kNumberTypes = {"integer", "decimal"};
constexpr std::array<std::string_view, 1> kBooleanTypes = {"boolean"};
constexpr std::array<std::string_view, 1> kDateTypes = {"date"};
constexpr std::array<std::string_view, 1> kDatetimeTypes = {"datetime"};
constexpr std::array<std::string_view, 1> kSelectTypes = {"select"};
constexpr std::array<std::string_view, 1> kMultiTypes = {"multi_select"};
constexpr std::array<std::string_view, 2> kPersonTypes = {"user", "department"};
constexpr std::array<std::string_view, 1> kUploadTypes = {"upload"};

const std::array<FieldKind, 9>& kinds() {
  // Built once and kept for the life of the program, so the pointers that field_kind_of returns
  // into it stay valid.
  static const std::array<FieldKind, 9> table = {{
      {kTextTypes, render_text, true},
      {kNumberTypes, render_number, true},
      {kBooleanTypes, render_boolean, true},
      {kDateTypes, render_date, true},
      {kDatetimeTypes, render_datetime, true},
      {kSelectTypes, render_select, true},
      {kMultiTypes, render_multi_select, true},
      {kPersonTypes, render_person, true},
      {kUploadTypes, render_upload, false},
  }};
  return table;
}

// An empty array is not blank here; it reaches its renderer, and for a multi-select joined turns
// it into nothing.
bool is_blank_entry(const json& v) {
  if (v.is_null()) return true;
  return v.is_string() && helpers::trim_white_space(v.get_ref<const std::string&>()).empty();
}

// A text "name" wins even when it is empty; "original" is tried only if "name" is missing or not a
// string.
std::string upload_fallback(const json& v) {
  if (!v.is_object()) return {};
  if (auto name = v.find("name"); name != v.end() && name->is_string())
    return name->get<std::string>();
  if (auto original = v.find("original"); original != v.end() && original->is_string()) {
    return original->get<std::string>();
  }
  return {};
}

}  // namespace

const FieldKind* field_kind_of(std::string_view type) {
  for (const auto& kind : kinds()) {
    for (std::string_view t : kind.types)
      if (t == type) return &kind;
  }
  return nullptr;
}

// The text may be an option's value or its label, and the first option that matches decides. The
// comparison is exact, so callers trim beforehand. Given "2" or "Two" it returns "Two", and an
// unknown "Three" comes back unchanged.
std::string option_label_of(std::string_view text, std::span<const FieldChoice> options) {
  if (text.empty()) return {};
  for (const auto& o : options) {
    if (o.value == text || o.label == text) return o.label;
  }
  return std::string(text);
}

RenderedValue render_field_value(const json& value, const DatasetField& field) {
  const FieldKind* kind = field_kind_of(field.type);
  if (!kind) return NotRenderable{};
  return kind->render(value, field);
}

// Returns nothing for a row that is not an object or has no text or number as its id. Other gaps
// are tolerated: a display value or update time that is not a string keeps the view's default.
std::optional<DatasetRecordView> dataset_record_from_row(const json& row,
                                                         std::span<const DatasetField> fields) {
  if (!row.is_object() || row.empty()) return std::nullopt;
  auto id = row.find("id");
  if (id == row.end() || !(id->is_string() || id->is_number())) return std::nullopt;
  DatasetRecordView view;
  view.id = json_value_text(*id).value_or(std::string());
  if (auto d = row.find("displayValue"); d != row.end() && d->is_string()) view.display_value = *d;
  if (auto u = row.find("updatedAt"); u != row.end() && u->is_string()) view.updated_at = *u;
  // Without a data object the loop still runs, so each field gets a cell, if only an empty one.
  const json* data = nullptr;
  if (auto d = row.find("data"); d != row.end() && d->is_object()) data = &*d;
  for (const auto& field : fields) {
    std::string cell;
    const json* entry = nullptr;
    if (data) {
      if (auto it = data->find(field.code); it != data->end()) entry = &*it;
    }
    if (entry && !is_blank_entry(*entry)) {
      RenderedValue r = field_kind_of(field.type) ? render_field_value(*entry, field)
                                                  : RenderedValue(NotRenderable{});
      if (const auto* s = std::get_if<std::string>(&r)) {
        cell = *s;
      } else if (std::holds_alternative<NotRenderable>(r)) {
        cell = upload_fallback(*entry);
      }
    }
    view.cells[field.code] = std::move(cell);
  }
  return view;
}

// Columns follow the order of the given fields; a caller that wants them by sort must order the
// fields first. A blank name is replaced by the code, so no heading is blank unless the code is.
std::vector<DatasetColumn> dataset_record_columns(std::span<const DatasetField> fields) {
  std::vector<DatasetColumn> out;
  for (const auto& f : fields) {
    out.push_back({f.code, helpers::trim_white_space(f.name).empty() ? f.code : f.name});
  }
  return out;
}

}  // namespace lorvex::dataset
