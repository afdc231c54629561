// Reads of platform datasets over the MCP tool call.
#include "infra/dataset/dataset_client.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/config/config_lookups.h"
#include "infra/config/knowledge_profile.h"

namespace lorvex::dataset {
namespace {

using mcp_client::McpError;
using mcp_client::McpErrorKind;
using nlohmann::json;

// Together with the page limit this caps a listing at 50 * 20 = 1000 datasets; a longer one ends
// there without an error.
constexpr std::size_t kDatasetPageSize = 50;
constexpr std::size_t kDatasetPageLimit = 20;
constexpr std::uint64_t kDatasetMinimumTimeout = 5;

// Returns the bare unexpected, which converts to an expected of any value type, so every reader
// here can share it.
std::unexpected<DatasetCode> failed() { return std::unexpected(DatasetCode(kDatasetFailed)); }

// The pointer refers into the object and is valid only while that object lives unchanged. A
// non-object gives null like a missing name, so callers can look up without checking the kind
// first; a member holding JSON null still gives a pointer.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string string_or_empty(const json& object, std::string_view name) {
  const json* value = member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Only a real JSON boolean counts: the string "true" and the number 1 both read as false.
bool bool_or_false(const json& object, std::string_view name) {
  const json* value = member(object, name);
  return value && value->is_boolean() && value->get<bool>();
}

std::optional<DatasetSummary> parse_dataset_summary(const json& row) {
  // A missing id is passed on as JSON null, which has no text, so absent and wrong-kind ids fail
  // through the same test below.
  auto id = json_value_text(member(row, "id") ? *member(row, "id") : json());
  const json* code = member(row, "code");
  const json* name = member(row, "name");
  if (!id || !code || !code->is_string() || !name || !name->is_string()) return std::nullopt;
  return DatasetSummary{std::move(*id), code->get<std::string>(), name->get<std::string>()};
}

}  // namespace

std::optional<DatasetEndpoint> find_default_dataset_profile(
    const config::GlobalConfig& config, std::shared_ptr<const common::SecretReader> secrets) {
  for (const auto& profile : config.mcp_rag.profiles) {
    // Skips rather than stops at a disabled match, so a later enabled profile with the same id is
    // still found.
    if (profile.id != kDefaultDatasetProfileId || !profile.enabled) continue;
    DatasetEndpoint endpoint;
    endpoint.profile_id = std::string(kDefaultDatasetProfileId);
    endpoint.endpoint = config::resolve_mcp_endpoint(
        config,
        profile.endpoint ? std::optional<std::string_view>(*profile.endpoint) : std::nullopt);
    // Moving inside the loop is sound only because the function returns right after; no later
    // round can see the emptied handle.
    endpoint.secrets = std::move(secrets);
    // A floor, not a fixed value: 1 becomes 5, while 60 stays 60.
    endpoint.timeout_secs = std::max(config.mcp_rag.timeout_secs, kDatasetMinimumTimeout);
    return endpoint;
  }
  return std::nullopt;
}

// Tells three outcomes apart: the store failed, the store has no entry, and the entry is blank.
// The last two both give KeyMissing.
std::expected<std::string, McpError> mcp_profile_secret_account(const common::SecretReader& secrets,
                                                                std::string_view profile_id) {
  auto stored =
      secrets.read_secret(common::kProviderSecretService, config::mcp_rag_account(profile_id));
  if (!stored) return std::unexpected(McpError{McpErrorKind::CredentialStoreUnavailable, 0, {}});
  if (!*stored) return std::unexpected(McpError{McpErrorKind::KeyMissing, 0, {}});
  // The trimmed view points into the stored text, so it must be copied before the wipe below. The
  // wipe comes before the blank test so that this path clears the stored text too.
  std::string key(helpers::trim_white_space(**stored));
  helpers::wipe_string_capacity(**stored);
  if (key.empty()) return std::unexpected(McpError{McpErrorKind::KeyMissing, 0, {}});
  return key;
}

std::expected<std::string, DatasetCode> checked_dataset_id(std::string_view id) {
  std::string_view trimmed = helpers::trim_white_space(id);
  // The empty test is needed because all_of is true for an empty range. Only length and characters
  // are checked, not the numeric value, so leading zeros survive: " 0042 " gives "0042".
  const bool digits =
      !trimmed.empty() && trimmed.size() <= 20 &&
      std::all_of(trimmed.begin(), trimmed.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!digits) return std::unexpected(DatasetCode(kDatasetInvalid));
  return std::string(trimmed);
}

std::expected<json, DatasetCode> call_dataset_tool(const DatasetEndpoint& endpoint,
                                                   std::string_view tool, const json& arguments) {
  // An endpoint without a store is reported like a store that failed.
  if (!endpoint.secrets)
    return std::unexpected(
        mcp_client::dataset_error_code(McpError{McpErrorKind::CredentialStoreUnavailable, 0, {}}));
  auto key = mcp_profile_secret_account(*endpoint.secrets, endpoint.profile_id);
  if (!key) return std::unexpected(mcp_client::dataset_error_code(key.error()));
  auto reply =
      mcp_client::mcp_call_tool(endpoint.endpoint, endpoint.timeout_secs, *key, tool, arguments);
  // Wiped before the reply is examined, so the error returns below leave no key behind.
  helpers::wipe_string_capacity(*key);
  if (!reply) return std::unexpected(mcp_client::dataset_error_code(reply.error()));
  // The call itself went through but the tool flagged an error; its text is not passed on.
  if (reply->is_error) return failed();
  const json* content = member(reply->result, "content");
  if (!content || !content->is_array() || content->empty()) return failed();
  // Only the first content item is read; later ones are ignored whatever they hold.
  const json* text = member(content->front(), "text");
  if (!text || !text->is_string()) return failed();
  // The last argument turns parse exceptions off, so text that is not JSON comes back as a
  // discarded value and becomes an error code.
  auto parsed = json::parse(text->get_ref<const std::string&>(), nullptr, false);
  if (parsed.is_discarded()) return failed();
  return parsed;
}

std::optional<std::string> json_value_text(const json& value) {
  // Taken with get because dump would put quotes around a string.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

std::expected<std::vector<DatasetSummary>, DatasetCode> parse_dataset_page(const json& reply) {
  const json* rows = member(reply, "rows");
  if (!rows || !rows->is_array()) return failed();
  std::vector<DatasetSummary> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto summary = parse_dataset_summary(row);
    // One unusable row fails the page instead of shortening it, since list_dataset_objects counts
    // the rows against the total.
    if (!summary) return failed();
    out.push_back(std::move(*summary));
  }
  return out;
}

std::expected<std::vector<DatasetSummary>, DatasetCode> list_dataset_objects(
    const DatasetEndpoint& endpoint) {
  std::vector<DatasetSummary> all;
  for (std::size_t page = 1; page <= kDatasetPageLimit; ++page) {
    auto reply = call_dataset_tool(endpoint, "dynamic_object_list",
                                   json{{"pageIndex", page}, {"pageSize", kDatasetPageSize}});
    if (!reply) return std::unexpected(reply.error());
    auto rows = parse_dataset_page(*reply);
    if (!rows) return failed();
    const json* page_info = member(*reply, "page");
    const json* total = page_info ? member(*page_info, "total") : nullptr;
    // The total must be a JSON integer, so 10.0 is refused. Negatives must go before the unsigned
    // read below, where -1 would turn into 18446744073709551615 and never be reached.
    if (!total || !total->is_number_integer() ||
        (!total->is_number_unsigned() && total->get<std::int64_t>() < 0))
      return failed();
    const auto wanted = total->get<std::uint64_t>();
    const bool empty_page = rows->empty();
    std::move(rows->begin(), rows->end(), std::back_inserter(all));
    // A total larger than the rows served would otherwise run to the page limit. With 60 datasets
    // and a claimed total of 500, the pages hold 50, 10 and 0 rows, and the third ends the loop. A
    // short page alone does not end it.
    if (empty_page || all.size() >= wanted) break;
  }
  return all;
}

std::vector<FieldChoice> parse_field_choices(const json& choices) {
  std::vector<FieldChoice> out;
  if (!choices.is_array()) return out;
  for (const auto& item : choices) {
    if (!item.is_object()) continue;
    FieldChoice choice;
    // A missing value, or one that is neither string nor number, leaves the value empty and does
    // not yet rule the choice out.
    if (const json* value = member(item, "value"))
      choice.value = json_value_text(*value).value_or(std::string());
    const json* label = member(item, "label");
    std::string_view trimmed_label =
        label && label->is_string()
            ? helpers::trim_white_space(label->get_ref<const std::string&>())
            : std::string_view();
    // The label falls back to the value, so {"value": 3} becomes "3" with label "3". A choice with
    // neither is dropped, which keeps every label non-empty.
    if (!trimmed_label.empty()) {
      choice.label = std::string(trimmed_label);
    } else if (!choice.value.empty()) {
      choice.label = choice.value;
    } else {
      continue;
    }
    out.push_back(std::move(choice));
  }
  return out;
}

std::optional<DatasetField> parse_dataset_field(const json& element) {
  DatasetField field;
  if (const json* options = member(element, "options"))
    if (const json* choices = member(*options, "choices"); choices && choices->is_array())
      field.choices = parse_field_choices(*choices);
  const json* code = member(element, "code");
  const json* type = member(element, "type");
  // Code and type are the only members a field cannot do without; the rest fall back to defaults.
  // The code is kept untrimmed because it is the key in record data.
  if (!code || !code->is_string() || !type || !type->is_string()) return std::nullopt;
  field.code = code->get<std::string>();
  field.type = type->get<std::string>();
  field.name = string_or_empty(element, "name");
  field.required = bool_or_false(element, "required");
  field.is_display = bool_or_false(element, "isDisplay");
  if (const json* sort = member(element, "sort"); sort && sort->is_number_integer()) {
    // The JSON library counts unsigned numbers as integers too, so values above the signed maximum
    // must be caught here; they give 0 instead of wrapping to a negative order.
    if (sort->is_number_unsigned()) {
      const auto u = sort->get<std::uint64_t>();
      field.sort = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? static_cast<std::int64_t>(u)
                       : 0;
    } else {
      field.sort = sort->get<std::int64_t>();
    }
  }
  return field;
}

std::expected<DatasetObject, DatasetCode> get_dataset_object(const DatasetEndpoint& endpoint,
                                                             std::string_view object_id) {
  auto reply =
      call_dataset_tool(endpoint, "dynamic_object_get", json{{"objectId", std::string(object_id)}});
  if (!reply) return std::unexpected(reply.error());
  const json* data = member(*reply, "data");
  if (!data || !data->is_object()) return failed();
  DatasetObject object;
  const json* id = member(*data, "id");
  auto id_text = id ? json_value_text(*id) : std::nullopt;
  if (!id_text) return failed();
  // The id kept is the one in the reply, which may differ in form from the one asked for.
  object.id = std::move(*id_text);
  object.code = string_or_empty(*data, "code");
  object.name = string_or_empty(*data, "name");
  const json* fields = member(*data, "fields");
  if (!fields || !fields->is_array()) return failed();
  for (const auto& element : *fields) {
    auto field = parse_dataset_field(element);
    // Stricter than for choices: one unusable field fails the whole definition, where an unusable
    // choice is just skipped.
    if (!field) return failed();
    object.fields.push_back(std::move(*field));
  }
  return object;
}

std::expected<DatasetRecord, DatasetCode> get_dataset_record(const DatasetEndpoint& endpoint,
                                                             std::string_view object_id,
                                                             std::string_view record_id) {
  // Both ids are checked before the key is loaded or anything is sent, and the trimmed texts are
  // what goes out.
  auto object = checked_dataset_id(object_id);
  if (!object) return std::unexpected(object.error());
  auto record = checked_dataset_id(record_id);
  if (!record) return std::unexpected(record.error());
  auto reply = call_dataset_tool(endpoint, "dynamic_record_get",
                                 json{{"objectId", *object}, {"recordId", *record}});
  if (!reply) return std::unexpected(reply.error());
  const json* data = member(*reply, "data");
  if (!data || !data->is_object()) return failed();
  const json* id = member(*data, "id");
  auto id_text = id ? json_value_text(*id) : std::nullopt;
  // The reply nests two members of the same name: the outer "data" is the record, the inner one
  // its values.
  const json* values = member(*data, "data");
  if (!id_text || !values || !values->is_object()) return failed();
  // The values are copied because they point into the reply, which ends with this function.
  return DatasetRecord{std::move(*id_text), string_or_empty(*data, "displayValue"), *values};
}

std::string join_dataset_names(std::span<const DatasetSummary* const> summaries) {
  std::string out;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i > 0) out += ", ";
    // Each pointer is followed unchecked, so none may be null. An empty name still gets its
    // separator: "Alpha", "Beta" and "" give "Alpha, Beta, ".
    out += summaries[i]->name;
  }
  return out;
}

}  // namespace lorvex::dataset
