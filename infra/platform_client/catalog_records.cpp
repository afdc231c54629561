// The strict catalogue reader. Invariant: it either returns the whole catalogue or an error;
// nothing partial ever leaves it.
#include "infra/platform_client/catalog_records.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "core/helpers/json_record.h"
#include "infra/common/json_text.h"
#include "infra/prompts/thinking_dialect.h"

namespace lorvex::platform_client {
namespace {

using nlohmann::json;
using Fields = std::vector<const json*>;  // one per field, null when absent

// A value or the message for its failure; the readers below hand a message up unchanged, so the
// first violation found becomes the caller's error text.
template <typename T>
using Read = std::expected<T, std::string>;

// The values of a record's fields in field order, from an object (exact keys) or an array of
// values (trailing ones may be left off).
Read<Fields> record_fields(const json& value, std::span<const std::string_view> names,
                           std::string_view record) {
  // The pointers in the result refer into `value`, so the parsed document must outlive them. An
  // array shorter than `names` succeeds with null pointers for the values left off, so an array
  // that gets past this line can only be too long.
  if (auto fields = helpers::json_record_fields(value, names)) return std::move(*fields);
  if (value.is_array()) {
    return std::unexpected(std::string(record) + " has more values than fields");
  }
  return std::unexpected(std::string(record) + " is neither an object nor an array");
}

std::string field_error(std::string_view name, std::string_view what) {
  return std::string("`") + std::string(name) + "` " + std::string(what);
}

// Absent optional text becomes an empty string, so callers cannot tell "left out" from "given as
// empty". A JSON null is not absent: it has a pointer and fails the string test.
Read<std::string> read_text(const json* v, std::string_view name, bool required) {
  if (v == nullptr) {
    if (required) return std::unexpected(field_error(name, "is missing"));
    return std::string();
  }
  if (!v->is_string()) return std::unexpected(field_error(name, "must be a string"));
  return v->get<std::string>();
}

Read<std::uint64_t> read_unsigned(const json* v, std::string_view name) {
  if (v == nullptr) return 0;
  // The JSON library stores a number as unsigned only when it is written as a plain integer
  // without a minus sign, so -1 and 2.0 both fail here although 2.0 is whole.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  return std::unexpected(field_error(name, "must be a non-negative integer"));
}

// Accepts the whole signed 64-bit range. The value arrives in one of two stored forms, negative as
// signed and the rest as unsigned, and each form needs its own path.
Read<std::int64_t> read_signed(const json* v, std::string_view name) {
  if (v == nullptr) return 0;
  // `is_number_integer` is also true for unsigned values, so those are excluded here and checked
  // for range below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // The comparison is made before the cast, because a larger value would turn negative:
    // 9223372036854775807 passes and 9223372036854775808 is refused.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::unexpected(field_error(name, "must be a signed 64-bit integer"));
}

// Nothing is converted to a flag: 1, "yes" and null are all errors, and only absence means false.
Read<bool> read_flag(const json* v, std::string_view name) {
  if (v == nullptr) return false;
  if (!v->is_boolean()) return std::unexpected(field_error(name, "must be true or false"));
  return v->get<bool>();
}

// This order is both the order of values in the array form and the order of the `out` pointers in
// read_capabilities, so the two lists must change together.
constexpr std::string_view kCapabilityFields[] = {"stream", "thinking", "vision", "tools"};

Read<AccountCatalogCapabilities> read_capabilities(const json* v) {
  AccountCatalogCapabilities caps;
  if (v == nullptr) return caps;
  if (v->is_null()) return std::unexpected(field_error("capabilities", "is null"));
  auto fields = record_fields(*v, kCapabilityFields, "capabilities");
  if (!fields) return std::unexpected(fields.error());
  bool* out[] = {&caps.stream, &caps.thinking, &caps.vision, &caps.tools};
  for (std::size_t i = 0; i < 4; ++i) {
    auto flag = read_flag((*fields)[i], kCapabilityFields[i]);
    if (!flag) return std::unexpected(flag.error());
    *out[i] = *flag;
  }
  return caps;
}

// The position of a name is its index in `f` throughout read_item and its place in an array
// record. A new name belongs at the end; one put in the middle would shift the numbers used below
// and change the meaning of array answers.
constexpr std::string_view kItemFields[] = {
    "catalogId",       "operation",      "label",           "description",
    "calibrationId",   "modelName",      "dimensions",      "capabilities",
    "maxOutputTokens", "maxInputTokens", "imageMaxCount",   "videoMaxDurationSeconds",
    "videoAudio",      "thinkingLevels", "thinkingDefault",
};
// Index of the one field in which null is accepted and means the same as leaving it out.
constexpr std::size_t kThinkingDefaultField = 14;

Read<AccountCatalogItem> read_item(const json& value) {
  auto fields = record_fields(value, kItemFields, "a catalogue item");
  if (!fields) return std::unexpected(fields.error());
  const Fields& f = *fields;
  // Nulls are refused before any type is looked at, so a null anywhere among the listed fields is
  // reported ahead of a wrong type in an earlier one.
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != nullptr && f[i]->is_null() && i != kThinkingDefaultField) {
      return std::unexpected(field_error(kItemFields[i], "is null"));
    }
  }
  AccountCatalogItem item;
  std::string* texts[] = {&item.catalog_id,  &item.operation,      &item.label,
                          &item.description, &item.calibration_id, &item.model_name};
  // Indices 0 and 1, the catalogue id and the operation, are required; the other four texts may be
  // absent.
  for (std::size_t i = 0; i < 6; ++i) {
    auto text = read_text(f[i], kItemFields[i], i < 2);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  // These reads have no side effects, so all are made first and then checked in field order; with
  // several bad fields the one listed first is named.
  auto dimensions = read_unsigned(f[6], kItemFields[6]);
  auto caps = read_capabilities(f[7]);
  auto max_out = read_signed(f[8], kItemFields[8]);
  auto max_in = read_signed(f[9], kItemFields[9]);
  auto images = read_unsigned(f[10], kItemFields[10]);
  auto video = read_unsigned(f[11], kItemFields[11]);
  auto audio = read_flag(f[12], kItemFields[12]);
  if (!dimensions) return std::unexpected(dimensions.error());
  if (!caps) return std::unexpected(caps.error());
  if (!max_out) return std::unexpected(max_out.error());
  if (!max_in) return std::unexpected(max_in.error());
  if (!images) return std::unexpected(images.error());
  if (!video) return std::unexpected(video.error());
  if (!audio) return std::unexpected(audio.error());
  item.dimensions = *dimensions;
  item.capabilities = *caps;
  item.max_output_tokens = *max_out;
  item.max_input_tokens = *max_in;
  item.image_max_count = *images;
  item.video_max_duration_seconds = *video;
  item.video_audio = *audio;
  if (f[13] != nullptr) {
    // The parser's own message gets the field name put in front. Unknown names in the list are
    // passed over, while an element that is not a string fails the item.
    auto levels = prompts::parse_thinking_levels(*f[13]);
    if (!levels) return std::unexpected(field_error("thinkingLevels", levels.error()));
    item.thinking_levels = std::move(*levels);
  }
  if (const json* d = f[kThinkingDefaultField]; d != nullptr && !d->is_null()) {
    if (!d->is_string()) return std::unexpected(field_error("thinkingDefault", "must be a string"));
    // A string that names no known effort is not an error: "minimal" leaves the default unset and
    // the item is still accepted.
    item.thinking_default = prompts::parse_thinking_effort(d->get_ref<const std::string&>());
  }
  return item;
}

constexpr std::string_view kAliasFields[] = {"operation", "from", "to"};

// All three texts are required, so ["chat","old"] leaves the third pointer null and fails with
// "`to` is missing".
Read<CatalogAlias> read_alias(const json& value) {
  auto fields = record_fields(value, kAliasFields, "a catalogue alias");
  if (!fields) return std::unexpected(fields.error());
  CatalogAlias alias;
  std::string* out[] = {&alias.operation, &alias.from, &alias.to};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = read_text((*fields)[i], kAliasFields[i], true);
    if (!text) return std::unexpected(text.error());
    *out[i] = std::move(*text);
  }
  return alias;
}

constexpr std::string_view kBodyFields[] = {"items", "aliases"};

// Reads a list of records with the given record reader and stops at the first bad element; the
// elements already read are dropped with `out`. An absent list is an empty one.
template <typename T>
Read<std::vector<T>> read_list(const json* v, std::string_view name,
                               Read<T> (*read_one)(const json&)) {
  std::vector<T> out;
  if (v == nullptr) return out;
  if (!v->is_array()) return std::unexpected(field_error(name, "must be an array"));
  for (const json& element : *v) {
    auto one = read_one(element);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

std::expected<CatalogBody, std::string> read_catalog_body(std::string_view text) {
  // Repeated keys have to be caught during parsing, since the finished object holds one value per
  // key and shows no trace of a repeat. `doc` also owns everything the field pointers below refer
  // to.
  auto doc = common::parse_json_no_repeats(text);
  if (!doc) return std::unexpected(doc.error());
  auto fields = record_fields(*doc, kBodyFields, "the catalogue");
  if (!fields) return std::unexpected(fields.error());
  // Without this check a null would still fail in read_list, but with the less exact message that
  // it must be an array.
  for (std::size_t i = 0; i < 2; ++i) {
    if ((*fields)[i] != nullptr && (*fields)[i]->is_null()) {
      return std::unexpected(field_error(kBodyFields[i], "is null"));
    }
  }
  auto items = read_list<AccountCatalogItem>((*fields)[0], "items", read_item);
  if (!items) return std::unexpected(items.error());
  auto aliases = read_list<CatalogAlias>((*fields)[1], "aliases", read_alias);
  if (!aliases) return std::unexpected(aliases.error());
  // The body is put together only once both lists have been read in full, which is what keeps a
  // partial catalogue from getting out.
  return CatalogBody{std::move(*items), std::move(*aliases)};
}

}  // namespace lorvex::platform_client
