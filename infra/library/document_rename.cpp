// Renaming a document: see document_rename.h.
#include "infra/library/document_rename.h"

#include "infra/library/document_reads.h"
#include "infra/library/remote_sync_state.h"
#include "infra/library/version_writer.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::library {

using vault::VaultError;

// The cache invalidation and wake-up run only once the transaction has succeeded, so a failed
// rename leaves both untouched. The final read happens after the commit: if it fails, the caller
// gets an error although the new title is already stored.
std::expected<DocumentSyncEntry, VaultError> rename_document(vault::Vault& vault,
                                                             std::string_view document_id,
                                                             std::string_view title) {
  auto renamed = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        auto changed = conn.execute(
            "UPDATE local_document SET title = ?1, updated_at = "
            "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?2",
            title, document_id);
        if (!changed) return std::unexpected(vault::db_error(std::move(changed.error())));
        // SQLite counts rows matched by the WHERE clause, even when the title is unchanged, so
        // zero here means that no document has this id.
        if (conn.changes() == 0) {
          return std::unexpected(
              VaultError::invalid_operation("DOCUMENT_NOT_FOUND", "document not found"));
        }
        return mark_push_modified(conn, document_id);
      });
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  // Must come before the entry is loaded below, which could otherwise be built from cached data
  // holding the old title.
  invalidate_document_cache(vault, document_id);
  notify_rag_runner(vault);
  return load_document_sync_entry(vault, document_id);
}

}  // namespace lorvex::library
