// The shared read side of the document library and the two caches of the vault handle.
//
// - The document list is cached whole until the next invalidation. A list read that raced with
//   a change is not cached: the change counter is compared before the query and before storing.
// - Version Markdown is cached by version id; versions are immutable, so an entry never goes
//   stale. The cache holds at most 101 entries and empties itself whole when a new one would
//   exceed that.
// - Every writer calls invalidate_document_cache (one document) or
//   invalidate_all_document_caches (many) after its commit, with the connection mutex released.
// No operation here holds two of the three locks (connection, list cache, Markdown cache) at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

using vault::DocumentListRow;
using vault::Vault;
using vault::VaultError;

struct DocumentBrief {
  std::string title;
  std::string category_name;  // empty when none
  std::string content_status;
};

struct VersionSummary {
  std::string id;
  std::int64_t version_no = 0;
  std::string kind;  // "parsed", "ai_cleaned" or "human_reviewed"
  std::string created_at;
};

inline constexpr std::size_t kVersionMarkdownCacheLimit = 100;

std::expected<std::string, VaultError> read_version_markdown(Vault& vault,
                                                             std::string_view version_id);
void cache_version_markdown(Vault& vault, std::string_view version_id, std::string markdown);
std::expected<std::vector<DocumentListRow>, VaultError> list_documents(Vault& vault);
// The database error "Query returned no rows" for an unknown document.
std::expected<DocumentBrief, VaultError> get_document_brief(Vault& vault,
                                                            std::string_view document_id);
// Ordered by version number; empty for an unknown document.
std::expected<std::vector<VersionSummary>, VaultError> list_document_versions(
    Vault& vault, std::string_view document_id);
void invalidate_document_cache(Vault& vault, std::string_view document_id);
void invalidate_all_document_caches(Vault& vault);

}  // namespace lorvex::library
