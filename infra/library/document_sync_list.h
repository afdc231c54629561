// The document list with each document's state against the remote wiki article it is bound to
// (see sync_entry.h for the state decision and the map of active bindings it reads).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/library/sync_entry.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// A list row (see list_documents) with its sync state and the binding's remote check time.
struct DocumentSyncRow {
  vault::DocumentListRow document;
  std::string sync_state;
  std::optional<std::string> remote_checked_at;
};

// The 24 binding column names, each prefixed with "b.", in column order.
std::vector<std::string> binding_column_list();

// The state of a binding (none: "unsynced") against the document's local hash and title.
std::string document_sync_status(const std::optional<RemoteWikiBinding>& binding,
                                 std::string_view local_hash, std::string_view local_title);

// ("unsynced", none) without an entry in the map; otherwise the entry's state and check time.
inline std::pair<std::string, std::optional<std::string>> sync_state_for_document(
    const ActiveBindingMap& map, std::string_view document_id, std::string_view title) {
  return sync_status_for_document(map, document_id, title);
}

// One row per listed document, in the list's order. The first failure of the two reads is
// returned and no partial list.
std::expected<std::vector<DocumentSyncRow>, vault::VaultError> list_documents_with_sync(
    vault::Vault& vault);

}  // namespace lorvex::library
