// The vault's bindings of documents to remote wiki articles as the collaboration code reads
// them: every active binding (newest change first), one document's active binding, the JSON
// form the page reads, and the cache refresh of a fetched remote status. Each read takes the
// connection mutex for its one statement; the refresh is one immediate transaction.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/library/sync_entry.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::collaboration {

using library::RemoteWikiBinding;

// Active bindings of every account and tenant, ordered by updated_at descending (then id).
std::expected<std::vector<RemoteWikiBinding>, vault::VaultError> list_active_wiki_bindings(
    vault::Vault& vault);
// The document's active binding (any account), or none.
std::expected<std::optional<RemoteWikiBinding>, vault::VaultError> get_active_wiki_binding(
    vault::Vault& vault, std::string_view document_id);

// The 24-key snake_case form ("version_id" for stable_version_id; remote_allow_rag an integer).
nlohmann::json wiki_binding_json(const RemoteWikiBinding& b);

// Writes a fetched status: the active bindings of the session, tenant, category and article get
// the save and index status and the time as last_verified_at and updated_at; the session's push
// tasks of that category and article get the two remote statuses and the same times.
std::expected<void, vault::VaultError> update_sync_status_cache(
    vault::Vault& vault, std::string_view session_id, std::string_view tenant_id,
    std::string_view category_id, std::string_view article_id, std::string_view save_status,
    std::string_view index_status);

}  // namespace lorvex::collaboration
