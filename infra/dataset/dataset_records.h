// What the desktop's data page reads of a platform dataset: the schema view as JSON, one page of
// records as a table (columns from the fields, one display text per cell), one record's raw
// values, the quick probe of dataset access, the answer of a file upload, and the names under
// which a downloaded record image is offered for saving.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/dataset/dataset_client.h"
#include "infra/dataset/dataset_write.h"

namespace lorvex::dataset {

inline constexpr std::uint64_t kRecordPageSize = 20;

// {id, code, name, fields[{code, name, type, required, isDisplay, editable, choices}],
// createBlocker}.
nlohmann::json dataset_schema_json(const DatasetSchemaView& view);

// The fields ordered by `sort`, ties in definition order.
std::vector<DatasetField> fields_in_sort_order(std::span<const DatasetField> fields);

// One element of a query's "rows" as {id, displayValue, updatedAt, cells}: the display record of
// `dataset_record_from_row` (field_values.h) written as JSON; none when it has no usable id.
std::optional<nlohmann::json> record_row_from_value(const nlohmann::json& element,
                                                    std::span<const DatasetField> fields);

// One page: {columns, rows, total, pageIndex, pageSize}. A page index of 0 or none asks for 1;
// a blank keyword is left out.
std::expected<nlohmann::json, DatasetCode> query_record_page(
    const DatasetEndpoint& endpoint, std::string_view object_id,
    std::optional<std::string_view> keyword, std::optional<std::uint64_t> page);

// {id, displayValue, data}.
nlohmann::json record_detail_json(const DatasetRecord& record);

// The dataset total the platform reports (one row asked for).
std::expected<std::uint64_t, DatasetCode> probe_dataset_total(const DatasetEndpoint& endpoint);

// Deletes a record; both ids through the identifier rule first.
std::expected<void, DatasetCode> delete_dataset_record(const DatasetEndpoint& endpoint,
                                                       std::string_view object_id,
                                                       std::string_view record_id);

// Uploads one file given as Base64 text (sent as received, trimmed) through
// "dynamic_file_upload"; the answer {name, original, size, mime, url?, thumbnail?}.
std::expected<nlohmann::json, DatasetCode> upload_dataset_file(const DatasetEndpoint& endpoint,
                                                               std::string_view file_name,
                                                               std::string_view mime,
                                                               std::string_view content_base64);
// The result object of an upload answer (the parsed JSON text); none without a file name.
std::optional<nlohmann::json> read_upload_reply(const nlohmann::json& parsed,
                                                std::string_view trimmed_file_name);

// The known dataset code of a command error code ("DATA_TIMEOUT" gives "timeout"), compared
// without regard to ASCII case after the exact prefix "DATA_"; none for any other code.
std::optional<std::string> dataset_code_of_error_code(std::string_view code);

// --- Saving a record image ----------------------------------------------------------------

// The extension after the name's last "." when it has 1 to 5 ASCII letters or digits, lower
// case; none otherwise.
std::optional<std::string> name_extension(std::string_view name);
// The file name's extension, else the media type's, else the URL path's last segment's, else
// "png".
std::string image_extension_for(std::string_view file_name, std::string_view media_type,
                                std::string_view url_path);
// The name the save dialog proposes.
std::string default_image_file_name(std::string_view file_name, std::string_view extension);

}  // namespace lorvex::dataset
