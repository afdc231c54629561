// The deck document reader; see deck_model.h. Every reader returns false at the first value that
// does not fit, and parse_deck then discards what was read.
#include "core/deck/deck_model.h"

#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

namespace lorvex::deck {
namespace {

using json = nlohmann::json;
using Fields = std::vector<const json*>;

// The members of a record by field position: from an object by key (unknown keys skipped), from
// an array of exactly names.size() elements by position. Absent fields stay null pointers.
bool record_fields(const json& v, std::span<const std::string_view> names, Fields& out) {
  // The slots point into v, so v must outlive them. A key written with null gets a pointer to a
  // null value, while a missing key leaves a null pointer; absent() treats both alike.
  out.assign(names.size(), nullptr);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (it.key() == names[i]) out[i] = &it.value();
      }
    }
    return true;
  }
  // The length has to match exactly because a position is all that names a field here. With
  // {"text", "source"}, ["q", null] reads as a quote but ["q"] does not, although the object
  // {"text":"q"} does.
  if (v.is_array() && v.size() == names.size()) {
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &v[i];
    return true;
  }
  // A null lands here too, which is why a null inside a list of records, such as "cards":[null],
  // refuses the document.
  return false;
}

bool absent(const json* p) { return p == nullptr || p->is_null(); }

// For required text: a missing key, a null and a number are all refused, but an empty string
// passes.
bool read_string(const json* p, std::string& out) {
  if (p == nullptr || !p->is_string()) return false;
  out = p->get<std::string>();
  return true;
}

// An absent field succeeds and leaves out as it was, so out must come in empty. An empty string is
// kept as a present value.
bool read_opt_string(const json* p, std::optional<std::string>& out) {
  if (absent(p)) return true;
  if (!p->is_string()) return false;
  out = p->get<std::string>();
  return true;
}

// Appends to out without clearing it, so callers hand in a fresh vector. On failure out keeps the
// items before the bad one.
bool read_strings(const json* p, std::vector<std::string>& out) {
  if (p == nullptr || !p->is_array()) return false;
  out.reserve(p->size());
  for (const json& item : *p) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool read_opt_strings(const json* p, std::optional<std::vector<std::string>>& out) {
  if (absent(p)) return true;
  // The list is built aside, so out is set only after all of it has been read. An empty array
  // gives a present, empty list, which stays distinct from an absent one.
  std::vector<std::string> list;
  if (!read_strings(p, list)) return false;
  out = std::move(list);
  return true;
}

bool read_opt_index(const json* p, std::optional<std::uint64_t>& out) {
  if (absent(p)) return true;
  // The JSON parser stores a plain non-negative literal as unsigned, so a written 1 or 0 is taken
  // here, while 1.0 and 1e0 are stored as floating point and fall through to the refusal.
  if (p->is_number_unsigned()) {
    out = p->get<std::uint64_t>();
    return true;
  }
  // Reached by signed integers: a parsed -1, which fails the test, or a value built in code from
  // an int, where 3 is accepted. The sign check must precede the cast, or -1 would turn into a
  // huge index.
  if (p->is_number_integer() && p->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(p->get<std::int64_t>());
    return true;
  }
  return false;  // negative, fractional or written with an exponent, or not a number
}

bool read_numbers(const json* p, std::vector<double>& out) {
  if (p == nullptr || !p->is_array()) return false;
  out.reserve(p->size());
  for (const json& item : *p) {
    // Integers and fractions, negative ones included, pass and become double; booleans and numeric
    // strings do not. Integers beyond 2^53 may lose their last digits.
    if (!item.is_number()) return false;
    out.push_back(item.get<double>());
  }
  return true;
}

// Optional records: null (or absent) is no record, anything else is read by `read`.
template <class T, class F>
bool read_opt_record(const json* p, std::optional<T>& out, F&& read) {
  if (absent(p)) return true;
  // T must be default constructible. The record is filled aside so that a failed read leaves out
  // empty rather than half filled.
  T record;
  if (!read(*p, record)) return false;
  out = std::move(record);
  return true;
}

// Reads a required list by handing each element to read, which may be called many times and is
// therefore never forwarded. Null elements are passed on rather than skipped, and an empty array
// succeeds.
template <class T, class F>
bool read_records(const json* p, std::vector<T>& out, F&& read) {
  if (p == nullptr || !p->is_array()) return false;
  out.reserve(p->size());
  for (const json& item : *p) {
    T record;
    if (!read(item, record)) return false;
    out.push_back(std::move(record));
  }
  return true;
}

template <class T, class F>
bool read_opt_records(const json* p, std::optional<std::vector<T>>& out, F&& read) {
  if (absent(p)) return true;
  std::vector<T> list;
  if (!read_records(p, list, read)) return false;
  out = std::move(list);
  return true;
}

// The pattern of the record readers below: record_fields must come first in the chain, because f
// is empty until that call sizes it. The order of kNames fixes both the f[i] indices and the
// positional array form, so the two have to change together.
bool read_palette(const json& v, DeckPaletteArgs& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"primary", "accent", "text"};
  Fields f;
  return record_fields(v, kNames, f) && read_string(f[0], out.primary) &&
         read_string(f[1], out.accent) && read_string(f[2], out.text);
}

// No field is required, so {} is an image that names no picture; [] is refused because the
// positional form needs four elements.
bool read_image(const json& v, ImageArgs& out) {
  static constexpr std::array<std::string_view, 4> kNames = {"index", "ref", "layout", "caption"};
  Fields f;
  return record_fields(v, kNames, f) && read_opt_index(f[0], out.index) &&
         read_opt_string(f[1], out.ref) && read_opt_string(f[2], out.layout) &&
         read_opt_string(f[3], out.caption);
}

bool read_table(const json& v, TableArgs& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"header", "rows"};
  Fields f;
  return record_fields(v, kNames, f) && read_strings(f[0], out.header) &&
         read_records(f[1], out.rows, [](const json& row, std::vector<std::string>& cells) {
           return read_strings(&row, cells);
         });
}

bool read_column(const json& v, ColumnArgs& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"heading", "bullets"};
  Fields f;
  return record_fields(v, kNames, f) && read_string(f[0], out.heading) &&
         read_strings(f[1], out.bullets);
}

bool read_two_column(const json& v, TwoColumnArgs& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"left", "right"};
  Fields f;
  // read_column takes a reference, so a missing side must be caught before the dereference. A side
  // written as null passes this check and is refused by record_fields inside read_column.
  return record_fields(v, kNames, f) && f[0] != nullptr && read_column(*f[0], out.left) &&
         f[1] != nullptr && read_column(*f[1], out.right);
}

bool read_card(const json& v, CardArgs& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"title", "text"};
  Fields f;
  return record_fields(v, kNames, f) && read_string(f[0], out.title) && read_string(f[1], out.text);
}

bool read_stat(const json& v, StatArgs& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"value", "label"};
  Fields f;
  return record_fields(v, kNames, f) && read_string(f[0], out.value) &&
         read_string(f[1], out.label);
}

bool read_quote(const json& v, QuoteArgs& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"text", "source"};
  Fields f;
  return record_fields(v, kNames, f) && read_string(f[0], out.text) &&
         read_opt_string(f[1], out.source);
}

// With a single field, [null] is a complete positional video, while [] and ["a","b"] have the
// wrong length.
bool read_video(const json& v, VideoArgs& out) {
  static constexpr std::array<std::string_view, 1> kNames = {"ref"};
  Fields f;
  return record_fields(v, kNames, f) && read_opt_string(f[0], out.ref);
}

bool read_series(const json& v, SeriesArgs& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"name", "values"};
  Fields f;
  return record_fields(v, kNames, f) && read_string(f[0], out.name) &&
         read_numbers(f[1], out.values);
}

// Categories and series are required, type and unit are not. The number of values in a series is
// not compared with the number of categories.
bool read_chart(const json& v, ChartArgs& out) {
  static constexpr std::array<std::string_view, 4> kNames = {"type", "unit", "categories",
                                                             "series"};
  Fields f;
  return record_fields(v, kNames, f) && read_opt_string(f[0], out.type) &&
         read_opt_string(f[1], out.unit) && read_strings(f[2], out.categories) &&
         read_records(f[3], out.series, read_series);
}

// Title is the one required field, and several bodies on one slide are all kept. The positional
// form needs all twelve elements, with nulls for unused ones, so adding a name here changes the
// length that form must have.
bool read_slide(const json& v, SlideArgs& out) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "title", "bullets", "notes", "source", "table", "two_column",
      "cards", "stats",   "quote", "image",  "video", "chart"};
  Fields f;
  return record_fields(v, kNames, f) && read_string(f[0], out.title) &&
         read_opt_strings(f[1], out.bullets) && read_opt_string(f[2], out.notes) &&
         read_opt_string(f[3], out.source) && read_opt_record(f[4], out.table, read_table) &&
         read_opt_record(f[5], out.two_column, read_two_column) &&
         read_opt_records(f[6], out.cards, read_card) &&
         read_opt_records(f[7], out.stats, read_stat) &&
         read_opt_record(f[8], out.quote, read_quote) &&
         read_opt_record(f[9], out.image, read_image) &&
         read_opt_record(f[10], out.video, read_video) &&
         read_opt_record(f[11], out.chart, read_chart);
}

}  // namespace

std::optional<Deck> parse_deck(const json& value) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "title", "subtitle", "theme", "palette", "look", "cover_image", "slides"};
  Fields f;
  Deck deck;
  // The chain stops at the first failure, so a bad third slide costs the whole deck, including the
  // two already read.
  const bool ok = record_fields(value, kNames, f) && read_string(f[0], deck.title) &&
                  read_opt_string(f[1], deck.subtitle) && read_opt_string(f[2], deck.theme) &&
                  read_opt_record(f[3], deck.palette, read_palette) &&
                  read_opt_string(f[4], deck.look) &&
                  read_opt_record(f[5], deck.cover_image, read_image) &&
                  read_records(f[6], deck.slides, read_slide);
  if (!ok) return std::nullopt;
  return deck;
}

}  // namespace lorvex::deck
