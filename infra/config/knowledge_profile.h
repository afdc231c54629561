// The knowledge server: which MCP server profile serves the remote knowledge search (the one
// that offers the `knowledge_user_search` tool, a default profile first), and how its access key
// is read from the credential store (the profile's own account, else the account used before
// keys were kept per profile). The key is returned to the caller only, trimmed; it is never
// logged or stored here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"

namespace lorvex::config {

inline constexpr std::string_view kKnowledgeSearchTool = "knowledge_user_search";
inline constexpr std::string_view kLegacyMcpRagAccount = "mcp-remote-rag";

// The reasons of the MCP error a key lookup can end with.
enum class McpKeyError : std::uint8_t { key_not_configured = 1, credential_store = 2 };

// "mcp-rag-" followed by the profile id.
std::string mcp_rag_account(std::string_view profile_id);

// An empty cached tool list, or one holding the tool enabled.
bool offers_knowledge_search(const McpServerProfile& profile);

// The first default, enabled profile offering knowledge search; else the first enabled one.
const McpServerProfile* knowledge_mcp_profile(std::span<const McpServerProfile> profiles);

std::expected<std::string, McpKeyError> load_mcp_rag_secret(
    const common::SecretReader& secrets, const std::optional<std::string>& profile_id);

}  // namespace lorvex::config
