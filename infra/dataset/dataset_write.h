// Which dataset fields the client may edit, the schema view of a dataset that the desktop shows,
// and record writes: the data object of a creation or update built from the caller's values and,
// for an update, the fields the client cannot edit carried over from the stored record.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/dataset/dataset_client.h"

namespace lorvex::dataset {

struct DatasetFieldView {
  std::string code;
  std::string label;  // the name, or the code when the name is blank
  std::string type;
  std::vector<FieldChoice> choices;
  bool required = false;
  bool is_display = false;
  bool editable = false;
};

struct DatasetSchemaView {
  std::string id;
  std::string code;
  std::string name;
  std::vector<DatasetFieldView> fields;  // by sort, ties in the platform's order
  // The label of the first required field (in the platform's order) the client cannot edit:
  // records cannot be created from the client while there is one.
  std::optional<std::string> create_blocker;
};

// The plain types always; "select" and "multi_select" only with at least one choice; every other
// type (people, departments, unknown names) never.
bool is_editable_field(const DatasetField& field);

DatasetSchemaView dataset_schema_view(const DatasetObject& object);

// A stored value as it is written back: null left out; people and department objects as the
// text of their "id" (left out without a usable id); everything else copied.
std::optional<nlohmann::json> stored_value_for_write(std::string_view type,
                                                     const nlohmann::json& stored);

// The payload of a write. `stored` is the stored record's data for an update, null for a
// creation. A given key that names no editable field fails with "dataset_invalid"; blank strings,
// empty arrays and nulls are left out; everything else is sent as given.
std::expected<nlohmann::json, DatasetCode> build_record_payload(
    std::span<const DatasetField> fields, const nlohmann::json* stored,
    const nlohmann::json& values);

// Creates a record (no record id) or updates one; the id of the written record.
std::expected<std::string, DatasetCode> save_dataset_record(
    const DatasetEndpoint& endpoint, std::string_view object_id,
    std::optional<std::string_view> record_id, const nlohmann::json& values);

}  // namespace lorvex::dataset
