// The knowledge server profile and key: see knowledge_profile.h.
#include "infra/config/knowledge_profile.h"

#include "core/helpers/unicode_text.h"

namespace lorvex::config {
namespace {

// The trimmed key of one account; none when absent or blank.
std::expected<std::optional<std::string>, McpKeyError> read_mcp_account(
    const common::SecretReader& secrets, std::string_view account) {
  auto value = secrets.read_secret(common::kProviderSecretService, account);
  // A failed read stays apart from an absent key: load_mcp_rag_secret stops on this error, whereas
  // an empty optional sends it on to the legacy account.
  if (!value) return std::unexpected(McpKeyError::credential_store);
  if (!*value) return std::optional<std::string>();
  const std::string_view trimmed = helpers::trim_white_space(**value);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace

std::string mcp_rag_account(std::string_view profile_id) {
  return "mcp-rag-" + std::string(profile_id);
}

bool offers_knowledge_search(const McpServerProfile& profile) {
  // An empty list counts as offering the tool, so only a list with entries can rule a profile out.
  if (profile.cached_tools.empty()) return true;
  for (const CachedMcpToolStored& tool : profile.cached_tools) {
    if (tool.name == kKnowledgeSearchTool && tool.enabled) return true;
  }
  return false;
}

const McpServerProfile* knowledge_mcp_profile(std::span<const McpServerProfile> profiles) {
  // Two passes let a default profile win over an earlier ordinary one: with usable "a" (not
  // default) and "b" (default), "b" is returned. The result points into the caller's span and is
  // valid only as long as that storage is.
  for (const McpServerProfile& p : profiles) {
    if (p.is_default && p.enabled && offers_knowledge_search(p)) return &p;
  }
  for (const McpServerProfile& p : profiles) {
    if (p.enabled && offers_knowledge_search(p)) return &p;
  }
  return nullptr;
}

std::expected<std::string, McpKeyError> load_mcp_rag_secret(
    const common::SecretReader& secrets, const std::optional<std::string>& profile_id) {
  if (profile_id) {
    auto own = read_mcp_account(secrets, mcp_rag_account(*profile_id));
    // Falling back here would answer with a different account's key while the profile's own key
    // may exist but be unreadable.
    if (!own) return std::unexpected(own.error());
    if (*own) return std::move(**own);
  }
  auto legacy = read_mcp_account(secrets, kLegacyMcpRagAccount);
  if (!legacy) return std::unexpected(legacy.error());
  if (*legacy) return std::move(**legacy);
  return std::unexpected(McpKeyError::key_not_configured);
}

}  // namespace lorvex::config
