// Questions several command families ask of the configuration: which MCP profile is in use and
// at which address, whether a config.toml still carries the older external-embedding settings
// that must move elsewhere, and how many worker threads to run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/config/global_config.h"

namespace lorvex::config {

// The default chat provider for the interface language: `default_zh` (Chinese) or `default_en`
// (English) when set and not blank, else `default` when set and not blank, else none; the text
// is returned as stored.
std::optional<std::string> default_provider_for_language(const ProviderConfig& provider,
                                                         bool chinese);

// The platform origin used when `server.origin` is not set (a build setting,
// LORVEX_PLATFORM_ORIGIN).
std::string_view builtin_platform_origin();

// The MCP address of an endpoint: the origin is `server.origin` when set, else the built-in
// origin, without trailing '/'. A trimmed endpoint beginning with '/' is joined to the origin;
// any other non-blank endpoint is returned trimmed; no or a blank endpoint gives the origin
// followed by "/mcp/v1".
std::string resolve_mcp_endpoint(const GlobalConfig& config,
                                 std::optional<std::string_view> endpoint);

// The first enabled profile marked default, else the first enabled profile; the built-in
// "default-dataset" profile never counts. Nothing when no profile qualifies.
const McpServerProfile* active_mcp_profile(const std::vector<McpServerProfile>& profiles);

// The active profile's endpoint when it has one, else `mcp_rag.endpoint`, else none, resolved.
std::string active_mcp_endpoint(const GlobalConfig& config);

// One complete set of the older external-service settings found in a section.
struct LegacyExternalSettings {
  std::string endpoint;    // trimmed, not empty
  std::string model_name;  // trimmed, not empty
  std::string section;
  std::uint64_t dimensions = 0;
};

struct LegacyExternalCandidate {
  std::string_view section;
  std::uint64_t default_dimensions;
};

// The candidates the vault runtime passes: `embedding` with 1024 dimensions, `rerank` with 0.
inline constexpr LegacyExternalCandidate kLegacyExternalCandidates[] = {{"embedding", 1024},
                                                                        {"rerank", 0}};

// For each candidate in order whose section (a standard table at the root) holds `use_external`
// = true and a standard table `external` with non-blank string `endpoint` and `model_name`: the
// trimmed texts and `dimensions` when it is an integer above 0, else the candidate's default.
// Malformed keys, or a text that does not parse, yield nothing.
std::vector<LegacyExternalSettings> find_legacy_external_settings(
    std::string_view config_text, std::span<const LegacyExternalCandidate> candidates);

// `process.jobs` of a fresh load when set (0 counts as 1); otherwise (unset, or a load failure)
// the number of processors this process may run on, at most 256, or 4 when the system reports
// none.
std::size_t worker_thread_count();

}  // namespace lorvex::config
