// How a dataset field's stored value reads as text: the nine field kinds with their renderers
// and whether the fill tools may write them into a document, the option labels of choice fields,
// and the display records of a record listing (one cell per field, the upload fallback for
// values no renderer shows).
#pragma once

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/dataset/dataset_client.h"

namespace lorvex::dataset {

// A text (never empty), nothing to show, or a value the field's kind cannot show.
struct NotRenderable {};
using RenderedValue = std::variant<std::string, std::monostate, NotRenderable>;

using FieldRenderer = RenderedValue (*)(const nlohmann::json& value, const DatasetField& field);

struct FieldKind {
  std::span<const std::string_view> types;
  FieldRenderer render;
  bool fillable;
};

// The row of a type name (exact, case-sensitive), or none.
const FieldKind* field_kind_of(std::string_view type);

// The label of the first option whose value, else whose label, equals the text; the text itself
// when none does; empty for an empty text.
std::string option_label_of(std::string_view text, std::span<const FieldChoice> options);

// The value's text by its field's kind; not renderable for an unknown type.
RenderedValue render_field_value(const nlohmann::json& value, const DatasetField& field);

struct DatasetRecordView {
  std::string id;
  std::string display_value;
  std::optional<std::string> updated_at;
  std::map<std::string, std::string> cells;  // field code to text
};

struct DatasetColumn {
  std::string code;
  std::string name;  // the name as given unless blank, then the code
};

// One row of a record query; none for a row that is not a non-empty object or has no usable id.
std::optional<DatasetRecordView> dataset_record_from_row(const nlohmann::json& row,
                                                         std::span<const DatasetField> fields);
std::vector<DatasetColumn> dataset_record_columns(std::span<const DatasetField> fields);

}  // namespace lorvex::dataset
