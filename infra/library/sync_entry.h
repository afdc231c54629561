// A document as the document list shows it, with its state against the remote wiki article it
// is bound to, and the map of active bindings that state is derived from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "infra/sqlite/statement.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// One `remote_wiki_binding` row, all 24 columns.
struct RemoteWikiBinding {
  std::string id;
  std::string document_id;
  std::string account_session_id;
  std::string tenant_id;
  std::string target_category_id;
  std::string target_article_id;
  std::string stable_version_id;
  std::string version_fingerprint;
  std::string wiki_content_hash;
  std::string save_status;
  std::string index_status;
  std::string binding_status;
  std::string last_success_at;
  std::optional<std::string> last_verified_at;
  std::optional<std::string> last_error_code;
  std::string synced_title;
  std::optional<std::string> remote_title;
  std::optional<std::string> remote_wiki_content_hash;
  std::optional<std::int64_t> remote_edit_version;
  std::optional<std::string> remote_status;
  std::optional<std::int64_t> remote_allow_rag;
  std::optional<std::string> remote_checked_at;
  std::string created_at;
  std::string updated_at;
};

// The 24 binding columns as one select-list text.
inline constexpr std::string_view kBindingColumns =
    "id, document_id, account_session_id, tenant_id, target_category_id, target_article_id, "
    "stable_version_id, version_fingerprint, wiki_content_hash, save_status, index_status, "
    "binding_status, last_success_at, last_verified_at, last_error_code, synced_title, "
    "remote_title, remote_wiki_content_hash, remote_edit_version, remote_status, "
    "remote_allow_rag, remote_checked_at, created_at, updated_at";

// Reads columns 0..23 of the current row (in kBindingColumns order).
std::expected<RemoteWikiBinding, vault::VaultError> read_wiki_binding_row(
    const sqlite::Statement& row);

struct ActiveBinding {
  RemoteWikiBinding binding;
  std::optional<std::string> local_hash;  // wiki content hash of the latest local version
};
using ActiveBindingMap = std::unordered_map<std::string, ActiveBinding>;

// Equality after trimming Unicode white space at both ends of both texts.
bool trimmed_equal(std::string_view a, std::string_view b);
// "unsynced", "remote_missing", "synced", "local_changed", "remote_changed" or "conflict".
std::string document_sync_status(const ActiveBinding* entry, std::string_view local_title);
std::pair<std::string, std::optional<std::string>> sync_status_for_document(
    const ActiveBindingMap& map, std::string_view document_id, std::string_view title);

struct DocumentSyncEntry {
  std::string id;
  std::string title;
  std::string category_name;
  std::string content_status;
  std::optional<std::string> updated_at;
  std::string doc_kind;
  std::optional<std::string> last_error_code;
  std::string push_status;
  std::optional<std::string> sync_checked_at;
};

std::expected<ActiveBindingMap, vault::VaultError> load_active_wiki_bindings(vault::Vault& vault);
// The database error "Query returned no rows" for an unknown document.
std::expected<DocumentSyncEntry, vault::VaultError> load_document_sync_entry(
    vault::Vault& vault, std::string_view document_id);

}  // namespace lorvex::library
