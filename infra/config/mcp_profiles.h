// MCP knowledge-server profiles kept in `[mcp_rag]`: the two built-in profiles, the rule that
// adds the dataset built-in back to a stored list that lacks it, the default cluster of a cached
// tool, and the compact JSON text in which cached tool lists are stored.
//
// Invariants: the built-in builders return fresh values; `ensure_builtin_mcp_profiles` never
// changes, reorders or removes a stored profile and leaves an empty list empty.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/config/global_config.h"

namespace lorvex::config {

struct BuiltinMcpProfileRow {
  std::string_view id;
  std::string_view name;
  std::string_view endpoint;
  bool added_back_when_missing;
};

// "default" ("Default User Knowledge", not added back) then "default-dataset" ("Default User
// DataSet", added back); both at "/mcp/v1".
extern const BuiltinMcpProfileRow builtin_mcp_profiles[2];

McpServerProfile default_knowledge_mcp_profile();
McpServerProfile default_dataset_mcp_profile();

// Appends, in table order, each added-back built-in whose id no stored profile has (compared
// byte for byte). An empty list stays empty; a deleted "default" stays deleted. This is the one
// merge of built-in profiles, run after every read of `[mcp_rag]` and by the profile commands
// before they save.
void ensure_builtin_mcp_profiles(std::vector<McpServerProfile>& profiles);

// "knowledge" for exactly "knowledge_user_search", "compute" for every other name.
McpToolCluster default_tool_cluster(std::string_view tool_name);

// The stored text of a cached tool list: a compact JSON array with, per tool, `name`,
// `description` (when present), `input_schema` (when not null), `enabled`, `cluster`, in that
// order. Nothing when the text cannot be produced (a schema that is not valid JSON, text that
// is not UTF-8).
std::optional<std::string> cached_tools_to_json(const std::vector<CachedMcpToolStored>& tools);

// Reads the stored text form: trimmed of white space, the empty text is the empty list;
// otherwise one JSON array of tool objects (members matched exactly, others skipped; null
// `description`/`cluster` count as absent, null `input_schema` stays null, an absent one is the
// empty object schema; an absent cluster follows default_tool_cluster). The error is an English
// description naming the fault and, for a syntax error, its line and column.
std::expected<std::vector<CachedMcpToolStored>, std::string> parse_cached_tools_json(
    std::string_view text);

// Compact JSON text of a JSON value with its object members sorted by key, the canonical form
// of `CachedMcpToolStored::input_schema`; an error for text that is not one JSON value or that
// nests deeper than the configuration allows.
std::expected<std::string, std::string> canonical_json_text(std::string_view json_text);

}  // namespace lorvex::config
