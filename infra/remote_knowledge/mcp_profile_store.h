// The MCP server profiles as the settings page manages them: the status view of every profile
// (with whether its access key is stored), the move of an older single-endpoint setting into a
// profile, the fixed form of the two built-in profiles, saving and deleting a profile with its
// key, and the connection probe ("initialize" then "tools/list") of a profile or of the active
// knowledge profile.
//
// Reads never write: the status view applies the built-in repair and the older-setting move to
// its own copy of the configuration only. Save and delete apply both to the copy they then write.
// Keys live in the credential store under "mcp-rag-<profile id>"; the older single account
// "mcp-remote-rag" is read as a fallback and copied only by a migration that is saved.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/mcp_client/mcp_tools.h"

namespace lorvex::remote_knowledge {

inline constexpr std::string_view kBuiltinMcpEndpoint = "/mcp/v1";
inline constexpr std::string_view kKnowledgeProfileId = "default";
inline constexpr std::string_view kDatasetProfileId = "default-dataset";

bool is_builtin_mcp_profile(std::string_view id);

// True when "mcp-rag-<id>" holds a non-blank key; otherwise, for any id but "default-dataset",
// when the older account does. A read failure counts as no key.
bool profile_has_key(const common::SecretReader& secrets, std::string_view id);

// A configuration whose profile list is empty gets one profile "default" built from the older
// `mcp_rag.endpoint` / `mcp_rag.enabled` when that endpoint is set or the older account holds a
// key. With `copy_key`, the older key is also written under the new profile's account (its
// outcome ignored). True when the list changed.
bool migrate_legacy_mcp_profile(config::GlobalConfig& config, const common::SecretReader& secrets,
                                common::SecretStorage* copy_key);

// The built-in profiles get back their fixed name and endpoint, "default-dataset" loses a default
// mark, and a missing "default-dataset" is added to a non-empty list. True when anything changed.
bool repair_builtin_mcp_profiles(config::GlobalConfig& config);

// The first enabled default profile other than "default-dataset", else the first enabled one.
const config::McpServerProfile* active_knowledge_profile(
    const std::vector<config::McpServerProfile>& profiles);

// The status view: {endpoint, resolvedEndpoint, hasKey, profiles[...]} of the configuration as
// given (callers pass a repaired copy).
nlohmann::json mcp_status_json(const config::GlobalConfig& config,
                               const common::SecretReader& secrets);

// The profile as the page sends it.
struct McpProfileInput {
  std::optional<std::string> id;
  std::string name;
  std::string endpoint;
  bool is_default = false;
  bool enabled = true;
  std::vector<std::string> disabled_tools;
};

// Reads the page's object; the error is the reason for the argument refusal.
std::expected<McpProfileInput, std::string> parse_mcp_profile_input(const nlohmann::json& value);

enum class McpProfileError : std::uint8_t {
  invalid_input,
  key_required,
  not_found,
  name_duplicate,
  builtin_protected,
  keychain_unavailable,
};

// Lists a server's tools (the probe); tests and the program pass mcp_client::mcp_list_tools.
using ToolLister = std::function<std::expected<mcp_client::McpToolList, mcp_client::McpError>(
    std::string_view endpoint, std::uint64_t timeout_secs, std::string_view key)>;

// Creates or updates a profile in `config` (already migrated and repaired), listing its tools
// with the given or stored key, writing a given key to the credential store and keeping
// `mcp_rag.endpoint` in step with the active knowledge profile. Nothing is written to the store
// on a validation failure.
std::expected<void, McpProfileError> save_mcp_profile(config::GlobalConfig& config,
                                                      const McpProfileInput& input,
                                                      std::optional<std::string_view> key,
                                                      common::SecretStorage& secrets,
                                                      const ToolLister& list_tools);

// Removes a user profile and its key (the removal's outcome ignored).
std::expected<void, McpProfileError> delete_mcp_profile(config::GlobalConfig& config,
                                                        std::string_view id,
                                                        common::SecretStorage& secrets);

// Leaves exactly one default among the profiles other than "default-dataset".
void normalize_default_profiles(std::vector<config::McpServerProfile>& profiles);

// The probe's answer {ok, latencyMs, errorCode, tools, hasKnowledgeSearch}.
nlohmann::json mcp_test_result_json(
    const std::expected<mcp_client::McpToolList, mcp_client::McpError>& outcome);
// The short failure class of a probe: "key_not_configured", "timeout", "forbidden_scope", ...
std::string mcp_test_error_code(const mcp_client::McpError& error);

// Tests the page's profile (its id and endpoint) with a typed key, else the stored one.
nlohmann::json test_mcp_profile(const config::GlobalConfig& config, const McpProfileInput& input,
                                std::optional<std::string_view> key,
                                const common::SecretReader& secrets, const ToolLister& list_tools);
// Tests the stored active knowledge profile with its stored key.
nlohmann::json test_mcp_connection(const config::GlobalConfig& config,
                                   const common::SecretReader& secrets,
                                   const ToolLister& list_tools);

// The active knowledge profile's endpoint, else `mcp_rag.endpoint`, resolved.
std::string resolve_knowledge_endpoint(const config::GlobalConfig& config);

}  // namespace lorvex::remote_knowledge
