// Keeping a document's remote wiki state in step with local changes and with what the remote
// side reports: archiving the active binding, recording the remote article's state on it, and
// marking pushed work as outdated after a local change. Each is one statement under the
// connection mutex, outside any explicit transaction; a statement that matches no row succeeds
// without effect. A caller whose own writes must stand or fall with the outdating uses the
// connection form inside its transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// What the remote article holds now, as the collaboration code read it.
struct RemoteArticleState {
  std::string title;
  std::string content_hash;
  std::int64_t edit_version = 0;
  std::string status;
  bool allow_rag = false;
};

// Archives the active binding of (document, session, tenant); the document caches are
// invalidated afterwards.
std::expected<void, vault::VaultError> archive_wiki_binding(vault::Vault& vault,
                                                            std::string_view document_id,
                                                            std::string_view account_session_id,
                                                            std::string_view tenant_id);

// Records the remote state on the active binding; without a state the article is gone: the
// remote columns are cleared and `remote_status` becomes 'missing'. Caches are left alone.
std::expected<void, vault::VaultError> update_wiki_binding_remote_state(
    vault::Vault& vault, std::string_view document_id, std::string_view account_session_id,
    std::string_view tenant_id, const std::optional<RemoteArticleState>& state);

// Push tasks of the document in 'synced' become 'modified'.
std::expected<void, vault::VaultError> mark_push_modified(vault::Vault& vault,
                                                          std::string_view document_id);
// The same on a connection the caller holds, inside its own transaction.
std::expected<void, vault::VaultError> mark_push_modified(sqlite::Connection& conn,
                                                          std::string_view document_id);

}  // namespace lorvex::library
