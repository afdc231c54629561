// Document deletion. The deletions run in foreign-key order (every key is ON DELETE RESTRICT):
// rows pointing at a binding or a version first, parent links among the versions cleared before
// the versions go. After the commit nothing can fail the deletion: sidecar rows, blob release
// and page reclaim are best effort.
#include "infra/library/document_deletion.h"

#include <string>
#include <vector>

#include "infra/library/blob_sweep.h"
#include "infra/library/document_reads.h"
#include "infra/library/source_operations.h"
#include "infra/vault/page_reclaim.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

// Removes a document and its dependent rows in one write transaction, then tidies up what lies
// outside it. delete_document first collects the blob hashes and source ids, because the rows
// naming them are about to go, then drops the triggers, runs the deletions, removes sources left
// unused and puts the triggers back. The helpers texts, run and run_plain turn SQLite errors into
// vault errors, so any failure leaves the transaction callback and rolls everything back. The
// names dropped here must match those created in kCreateTriggers, or a guard would stay off after
// the commit.
constexpr std::string_view kDropTriggers[] = {
    "DROP TRIGGER IF EXISTS document_version_no_update",
    "DROP TRIGGER IF EXISTS document_version_no_delete",
    "DROP TRIGGER IF EXISTS source_no_update",
    "DROP TRIGGER IF EXISTS source_no_delete",
};

// The source update guard has one exception: original_retained may go from 1 to 0 while every
// other listed column stays the same. So 1 to 0 alone passes, but 1 to 0 together with a new
// blob_hash aborts. IS is used instead of = because it treats two NULLs as equal. IF NOT EXISTS
// keeps a trigger that is already present, so a changed definition takes effect only after a drop.
constexpr std::string_view kCreateTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS document_version_no_update BEFORE UPDATE ON document_version "
    "BEGIN SELECT RAISE(ABORT,'immutable document version'); END;",
    "CREATE TRIGGER IF NOT EXISTS document_version_no_delete BEFORE DELETE ON document_version "
    "BEGIN SELECT RAISE(ABORT,'immutable document version'); END;",
    "CREATE TRIGGER IF NOT EXISTS source_no_update BEFORE UPDATE ON source WHEN NOT "
    "(OLD.original_retained = 1 AND NEW.original_retained = 0 AND NEW.id IS OLD.id AND "
    "NEW.source_hash IS OLD.source_hash AND NEW.media_type IS OLD.media_type AND NEW.size IS "
    "OLD.size AND NEW.blob_hash IS OLD.blob_hash AND NEW.discovered_at IS OLD.discovered_at) "
    "BEGIN SELECT RAISE(ABORT,'immutable source'); END;",
    "CREATE TRIGGER IF NOT EXISTS source_no_delete BEFORE DELETE ON source BEGIN SELECT "
    "RAISE(ABORT,'immutable source'); END;",
};

// Contains ?1, so a statement that embeds it must bind the document id as its first parameter.
constexpr std::string_view kVersionsOf = "(SELECT id FROM document_version WHERE document_id = ?1)";

// Reads the first column of every row into memory and finishes the statement before returning. The
// lists therefore stay valid while the caller deletes the rows they came from. No match gives an
// empty vector, not an error.
std::expected<std::vector<std::string>, VaultError> texts(sqlite::Connection& conn,
                                                          std::string_view sql,
                                                          std::string_view document_id) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(document_id); !b) return std::unexpected(db_error(b.error()));
  std::vector<std::string> out;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) return out;
    auto t = st->get_text(0);
    if (!t) return std::unexpected(db_error(t.error()));
    out.push_back(std::move(*t));
  }
}

// Binds one value, so the SQL may use ?1 as often as it likes but no other parameter. The row
// count is dropped: a step that matches nothing is a success, as with a document that was never
// pushed.
std::expected<void, VaultError> run(sqlite::Connection& conn, std::string_view sql,
                                    std::string_view document_id) {
  auto r = conn.execute(sql, document_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

// For statements without parameters, here the trigger definitions.
std::expected<void, VaultError> run_plain(sqlite::Connection& conn, std::string_view sql) {
  auto r = conn.exec(sql);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

}  // namespace

// Without an attached sidecar there is nothing to clear and the call succeeds at once. No
// transaction is opened here, so each table's deletion stands alone: a failure on the third table
// leaves the first two cleared, and a repeated call simply finds fewer rows.
std::expected<void, VaultError> delete_document_rag_rows(vault::Vault& vault,
                                                         std::string_view document_id) {
  if (!vault.rag_attached.load()) return {};
  auto db = vault.lock_db();
  for (std::string_view table : {"rag_chunk", "rag_table", "rag_table_state", "rag_index_job"}) {
    // SQLite cannot bind a table name, so it is joined into the text; the names come from the
    // fixed list above, while the id is bound.
    auto r = db->execute("DELETE FROM rag." + std::string(table) + " WHERE document_id = ?1",
                         document_id);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
  }
  return {};
}

std::expected<bool, VaultError> delete_document(vault::Vault& vault, std::string_view document_id,
                                                const DeletionHooks& hooks) {
  // Declared outside the callback because the blob files are dealt with after the commit.
  std::vector<std::string> candidates;
  auto deleted = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<bool, VaultError> {
        // Runs ahead of the existence check, so it is also called for an unknown id; the after
        // hook is reached only when a document was deleted.
        if (hooks.before) {
          if (auto checked = hooks.before(conn); !checked) {
            return std::unexpected(std::move(checked.error()));
          }
        }
        auto exists = conn.query_int64("SELECT EXISTS(SELECT 1 FROM local_document WHERE id = ?1)",
                                       document_id);
        if (!exists) return std::unexpected(db_error(std::move(exists.error())));
        // Nothing was written, so rolling back (through the failure path) and committing an
        // empty transaction are alike; an unknown id is an answer, not an error.
        if (*exists == 0) return false;
        // Gathers hashes from the version assets, the linked sources and the cover. UNION drops
        // duplicates, so a hash used by both an asset and the cover is listed once. These are only
        // candidates, since other documents may use the same blobs.
        auto blobs = texts(
            conn,
            "SELECT blob_hash FROM asset WHERE blob_hash IS NOT NULL AND version_id IN (SELECT id "
            "FROM document_version WHERE document_id = ?1) UNION SELECT s.blob_hash FROM source s "
            "JOIN local_document_source l ON l.source_id = s.id WHERE l.document_id = ?1 AND "
            "s.blob_hash IS NOT NULL UNION SELECT blob_hash FROM document_cover WHERE document_id "
            "= ?1",
            document_id);
        if (!blobs) return std::unexpected(std::move(blobs.error()));
        // Has to be read before the steps below delete the links.
        auto sources =
            texts(conn, "SELECT source_id FROM local_document_source WHERE document_id = ?1",
                  document_id);
        if (!sources) return std::unexpected(std::move(sources.error()));
        // With the guards in place, both clearing the parent links and deleting versions or
        // sources would abort.
        for (std::string_view sql : kDropTriggers) {
          if (auto r = run_plain(conn, sql); !r) return std::unexpected(std::move(r.error()));
        }
        const std::string versions(kVersionsOf);
        // Several steps find their rows through a subquery, so the table it reads must still be
        // filled: asset mappings go before the bindings, and parse links, chunks and assets before
        // the versions. When version 2 has version 1 as its parent, the parent link would block
        // deleting version 1 until it is set to NULL.
        const std::string steps[] = {
            "DELETE FROM remote_asset_mapping WHERE binding_id IN (SELECT id FROM "
            "remote_wiki_binding WHERE document_id = ?1)",
            "DELETE FROM remote_wiki_binding WHERE document_id = ?1",
            "DELETE FROM push_task WHERE document_id = ?1",
            "DELETE FROM processing_task WHERE document_id = ?1",
            "DELETE FROM parsed_source WHERE version_id IN " + versions,
            "DELETE FROM index_chunk WHERE version_id IN " + versions,
            "DELETE FROM asset WHERE version_id IN " + versions,
            "DELETE FROM local_document_source WHERE document_id = ?1",
            "UPDATE document_version SET parent_version_id = NULL WHERE document_id = ?1",
            "DELETE FROM document_version WHERE document_id = ?1",
            "DELETE FROM local_document WHERE id = ?1",
        };
        for (const std::string& sql : steps) {
          if (auto r = run(conn, sql, document_id); !r)
            return std::unexpected(std::move(r.error()));
        }
        // This document's own links are already deleted, so a reference found now belongs to
        // something else and the source stays. The loop must finish before the triggers return,
        // because source_no_delete would abort the removal.
        for (const std::string& source_id : *sources) {
          auto used = source_is_referenced(conn, source_id);
          if (!used) return std::unexpected(std::move(used.error()));
          if (*used) continue;
          if (auto r = remove_source_rows(conn, source_id); !r) {
            return std::unexpected(std::move(r.error()));
          }
        }
        // Restored before the after hook, so that the hook's own statements run under the usual
        // guards.
        for (std::string_view sql : kCreateTriggers) {
          if (auto r = run_plain(conn, sql); !r) return std::unexpected(std::move(r.error()));
        }
        if (hooks.after) {
          if (auto done = hooks.after(conn); !done) return std::unexpected(std::move(done.error()));
        }
        candidates = std::move(*blobs);
        return true;
      });
  // An error or an unknown id is passed on unchanged, and none of the cleanup below runs.
  if (!deleted || !*deleted) return deleted;
  (void)delete_document_rag_rows(vault, document_id);
  // Receives the whole candidate list, including hashes that other rows may still use; the check
  // for remaining references is made there, against the committed state.
  release_unreferenced_blobs(vault, candidates);
  (void)vault::reclaim_free_pages(vault);
  invalidate_document_cache(vault, document_id);
  return true;
}

}  // namespace lorvex::library
