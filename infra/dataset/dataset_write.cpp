// Field rules, the schema view and record writes.
#include "infra/dataset/dataset_write.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/helpers/unicode_text.h"

namespace lorvex::dataset {
namespace {

using nlohmann::json;

// Names are compared exactly, so "Text" is not editable although "text" is.
constexpr std::array<std::string_view, 10> kPlainEditableTypes = {
    "text",    "long_text", "email", "phone",    "integer",
    "decimal", "boolean",   "date",  "datetime", "upload"};

// Trimming only decides whether the name is blank; a name that is used keeps its spaces, as "
// Owner " does.
std::string field_label(const DatasetField& field) {
  if (!helpers::trim_white_space(field.name).empty()) return field.name;
  return field.code;
}

// Values that say nothing and are therefore not sent.
bool is_blank_value(const json& value) {
  // 0, false and an empty object are not blank. They are real values, and dropping them would make
  // it impossible to set a count to 0 or a flag to false.
  if (value.is_null()) return true;
  if (value.is_string())
    return helpers::trim_white_space(value.get_ref<const std::string&>()).empty();
  return value.is_array() && value.empty();
}

}  // namespace

bool is_editable_field(const DatasetField& field) {
  if (std::find(kPlainEditableTypes.begin(), kPlainEditableTypes.end(), field.type) !=
      kPlainEditableTypes.end())
    return true;
  // Without choices there is no value the client could offer, so the field counts as one it cannot
  // edit and its stored value is carried over on an update.
  if (field.type == "select" || field.type == "multi_select") return !field.choices.empty();
  return false;
}

DatasetSchemaView dataset_schema_view(const DatasetObject& object) {
  DatasetSchemaView view{object.id, object.code, object.name, {}, std::nullopt};
  // The pointers refer into the caller's object, which keeps its own order; the blocker search
  // below depends on that.
  std::vector<const DatasetField*> sorted;
  for (const auto& field : object.fields) sorted.push_back(&field);
  // The sort must be stable, or fields with equal sort values could change places.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const DatasetField* a, const DatasetField* b) { return a->sort < b->sort; });
  for (const auto* field : sorted) {
    view.fields.push_back(DatasetFieldView{field->code, field_label(*field), field->type,
                                           field->choices, field->required, field->is_display,
                                           is_editable_field(*field)});
  }
  for (const auto& field : object.fields) {
    if (field.required && !is_editable_field(field)) {
      view.create_blocker = field_label(field);
      break;
    }
  }
  return view;
}

std::optional<json> stored_value_for_write(std::string_view type, const json& stored) {
  if (stored.is_null()) return std::nullopt;
  // Only objects are reduced to their id. A person already stored as text, such as "u-5", falls
  // through and is copied.
  if (stored.is_object() && (type == "user" || type == "department")) {
    auto id = stored.find("id");
    if (id == stored.end()) return std::nullopt;
    auto text = json_value_text(*id);
    if (!text) return std::nullopt;
    return json(std::move(*text));
  }
  return stored;
}

// Works in two passes: first the stored values of non-editable fields, then the caller's values.
// With unique field codes the passes cannot touch the same key, since the second accepts editable
// fields only.
std::expected<json, DatasetCode> build_record_payload(std::span<const DatasetField> fields,
                                                      const json* stored, const json& values) {
  if (!values.is_object()) return std::unexpected(DatasetCode(kDatasetInvalid));
  json payload = json::object();
  if (stored && stored->is_object()) {
    for (const auto& field : fields) {
      // Editable fields are not carried: with a stored count of 3 and only a new title given, the
      // payload has no count.
      if (is_editable_field(field)) continue;
      auto it = stored->find(field.code);
      if (it == stored->end()) continue;
      if (auto value = stored_value_for_write(field.type, *it)) payload[field.code] = *value;
    }
  }
  for (const auto& [key, value] : values.items()) {
    const bool known = std::any_of(fields.begin(), fields.end(), [&](const DatasetField& f) {
      return f.code == key && is_editable_field(f);
    });
    // This check comes before the blank test, so an unknown key fails even when its value is null.
    if (!known) return std::unexpected(DatasetCode(kDatasetInvalid));
    if (is_blank_value(value)) continue;
    payload[key] = value;
  }
  return payload;
}

// Each step returns its error before the next call goes out, and the write comes last, so a
// refused id, definition, record or payload leaves the platform's data unchanged.
std::expected<std::string, DatasetCode> save_dataset_record(
    const DatasetEndpoint& endpoint, std::string_view object_id,
    std::optional<std::string_view> record_id, const json& values) {
  auto object_key = checked_dataset_id(object_id);
  if (!object_key) return std::unexpected(object_key.error());
  auto object = get_dataset_object(endpoint, *object_key);
  if (!object) return std::unexpected(object.error());

  std::expected<json, DatasetCode> reply;
  if (record_id) {
    auto stored = get_dataset_record(endpoint, *object_key, *record_id);
    if (!stored) return std::unexpected(stored.error());
    auto payload = build_record_payload(object->fields, &stored->data, values);
    if (!payload) return std::unexpected(payload.error());
    // The id sent is the one in the stored record, not the caller's spelling: a request for "0017"
    // may update "17".
    reply = call_dataset_tool(
        endpoint, "dynamic_record_update",
        json{{"objectId", *object_key}, {"recordId", stored->id}, {"data", std::move(*payload)}});
  } else {
    // The caller could not supply the blocking field anyway, because build_record_payload refuses
    // its key.
    if (dataset_schema_view(*object).create_blocker)
      return std::unexpected(DatasetCode(kDatasetInvalid));
    auto payload = build_record_payload(object->fields, nullptr, values);
    if (!payload) return std::unexpected(payload.error());
    reply = call_dataset_tool(endpoint, "dynamic_record_create",
                              json{{"objectId", *object_key}, {"data", std::move(*payload)}});
  }
  if (!reply) return std::unexpected(reply.error());
  // The write has already been sent here, so a reply without a usable id is reported as failed but
  // does not show that nothing was written.
  if (reply->is_object())
    if (auto id = reply->find("id"); id != reply->end())
      if (auto text = json_value_text(*id)) return std::move(*text);
  return std::unexpected(DatasetCode(kDatasetFailed));
}

}  // namespace lorvex::dataset
