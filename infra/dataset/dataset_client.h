// The platform dataset client: remote tables (datasets) with typed fields and records, reached
// only through the platform's MCP endpoint. Every operation loads the key of the dataset profile,
// calls one or more named tools, reads the JSON text the tool result carries, and returns a value
// or a short lower-case error code ("dataset_invalid", "dataset_failed", "dataset_key_missing",
// or the code of the MCP failure). Nothing is cached and nothing is retried; the key is held
// only for the call and wiped afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/mcp_client/mcp_client.h"

namespace lorvex::dataset {

// A dataset operation's failure: a short lower-case code text, no message.
using DatasetCode = std::string;

inline constexpr std::string_view kDefaultDatasetProfileId = "default-dataset";
inline constexpr std::string_view kDatasetInvalid = "dataset_invalid";
inline constexpr std::string_view kDatasetFailed = "dataset_failed";

// Where and with which key every platform dataset call is made.
struct DatasetEndpoint {
  std::string profile_id;  // names the key's account: "mcp-rag-" followed by it
  std::string endpoint;    // the platform's MCP endpoint
  std::shared_ptr<const common::SecretReader> secrets;
  std::uint64_t timeout_secs = 5;
};

// The enabled profile "default-dataset" (the first such, a disabled one skipped), with its
// resolved endpoint, the secret store handed in, and `mcp_rag.timeout_secs` raised to at least
// 5. Nothing (and the handle dropped) when there is no such profile.
std::optional<DatasetEndpoint> find_default_dataset_profile(
    const config::GlobalConfig& config, std::shared_ptr<const common::SecretReader> secrets);

struct DatasetSummary {
  std::string id;
  std::string code;
  std::string name;
};

struct FieldChoice {
  std::string value;  // may be empty
  std::string label;  // never empty
};

struct DatasetField {
  std::string code;  // the field's key in record data, as the platform sent it
  std::string name;  // may be empty
  std::string type;  // the platform's type name, as sent
  std::vector<FieldChoice> choices;
  std::int64_t sort = 0;
  bool required = false;
  bool is_display = false;
};

struct DatasetObject {
  std::string id;
  std::string code;
  std::string name;
  std::vector<DatasetField> fields;  // in the reply's order
};

struct DatasetRecord {
  std::string id;
  std::string display_value;
  nlohmann::json data;  // an object: field codes to stored values
};

// The key of a profile from the credential store (service of provider keys, account
// "mcp-rag-<profile id>"), trimmed: KeyMissing when nothing or only white space is stored,
// CredentialStoreUnavailable when the store fails.
std::expected<std::string, mcp_client::McpError> mcp_profile_secret_account(
    const common::SecretReader& secrets, std::string_view profile_id);

// The identifier rule of object and record ids: trimmed, 1 to 20 ASCII digits; the trimmed text.
std::expected<std::string, DatasetCode> checked_dataset_id(std::string_view id);

// Calls a platform tool and returns the JSON that the first content item's text holds.
std::expected<nlohmann::json, DatasetCode> call_dataset_tool(const DatasetEndpoint& endpoint,
                                                             std::string_view tool,
                                                             const nlohmann::json& arguments);

// A string as itself, a number as its JSON text; nothing for other kinds.
std::optional<std::string> json_value_text(const nlohmann::json& value);

// Every dataset, 50 per page, at most 20 pages.
std::expected<std::vector<DatasetSummary>, DatasetCode> list_dataset_objects(
    const DatasetEndpoint& endpoint);
// The rows of one "dynamic_object_list" reply.
std::expected<std::vector<DatasetSummary>, DatasetCode> parse_dataset_page(
    const nlohmann::json& reply);
// A dataset's definition; the id is sent as received.
std::expected<DatasetObject, DatasetCode> get_dataset_object(const DatasetEndpoint& endpoint,
                                                             std::string_view object_id);
// One record; both ids go through the identifier rule first.
std::expected<DatasetRecord, DatasetCode> get_dataset_record(const DatasetEndpoint& endpoint,
                                                             std::string_view object_id,
                                                             std::string_view record_id);
// One element of a definition's "fields"; nothing when it is unusable.
std::optional<DatasetField> parse_dataset_field(const nlohmann::json& element);
// The usable choices of a choices array, in order.
std::vector<FieldChoice> parse_field_choices(const nlohmann::json& choices);

// The names joined with ", ".
std::string join_dataset_names(std::span<const DatasetSummary* const> summaries);

}  // namespace lorvex::dataset
