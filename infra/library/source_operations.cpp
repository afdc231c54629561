// Source operations on the vault handle. Each holds the connection mutex for its one statement.
#include "infra/library/source_operations.h"

#include "infra/library/document_reads.h"
#include "infra/library/parse_source.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

// The document's source id is looked up first and then handed to parse_source, whose result, entry
// or error, goes back unchanged.
std::expected<DocumentSyncEntry, VaultError> parse_document_source(vault::Vault& vault,
                                                                   std::string_view document_id) {
  std::optional<std::string> source_id;
  {
    // This block bounds the lock's life: source_id is declared outside it so that the value
    // survives once the mutex is free for parse_source.
    auto db = vault.lock_db();
    // Every kind but 'primary' ranks 1, and age decides only within a rank, so a primary link made
    // second still beats another kind made first.
    auto r = db->query_optional_text(
        "SELECT source_id FROM local_document_source WHERE document_id=?1 ORDER BY CASE "
        "relation_kind WHEN 'primary' THEN 0 ELSE 1 END, created_at LIMIT 1",
        document_id);
    if (r) source_id = std::move(*r);
  }
  if (!source_id)
    return std::unexpected(VaultError::invalid_operation("DOCUMENT_SOURCE_NOT_FOUND"));
  return parse_source(vault, *source_id);
}

std::expected<std::vector<std::string>, VaultError> list_unparsed_sources(vault::Vault& vault) {
  auto db = vault.lock_db();
  // The left joins keep a source without a match as NULLs, and the two IS NULL tests select
  // exactly those; a row in either table drops the source.
  auto st = db->prepare(
      "SELECT s.id FROM source s LEFT JOIN parsed_source ps ON ps.source_id = s.id LEFT JOIN "
      "ignored_source ig ON ig.source_id = s.id WHERE ps.source_id IS NULL AND ig.source_id IS "
      "NULL ORDER BY s.discovered_at, s.id");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  std::vector<std::string> ids;
  for (;;) {
    auto step = st->step();
    // An error part way discards the ids gathered so far, so a caller does not take a partial list
    // for a full one.
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) break;
    auto id = st->get_text(0);
    if (!id) return std::unexpected(db_error(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

std::expected<std::string, VaultError> version_markdown_by_number(vault::Vault& vault,
                                                                  std::string_view document_id,
                                                                  std::int64_t version_no) {
  std::string version_id;
  {
    auto db = vault.lock_db();
    auto r =
        db->query_text("SELECT id FROM document_version WHERE document_id=?1 AND version_no=?2",
                       document_id, version_no);
    if (!r) {
      // A missing row is the expected answer to an unknown number and gets its own code; other
      // failures stay database errors.
      if (r.error().kind == sqlite::ErrorKind::NoRows) {
        return std::unexpected(VaultError::invalid_operation("VERSION_NOT_FOUND"));
      }
      return std::unexpected(db_error(std::move(r.error())));
    }
    version_id = std::move(*r);
  }
  return read_version_markdown(vault, version_id);
}

std::expected<std::int64_t, VaultError> cancel_processing_tasks(vault::Vault& vault,
                                                                std::string_view id) {
  auto db = vault.lock_db();
  // One bound id is compared with three columns, so a document's id reaches all its open tasks.
  // 'cancelled' is not in the status list, so repeating the call does not count the same tasks
  // again.
  auto r = db->execute(
      "UPDATE processing_task SET status='cancelled', "
      "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE (id=?1 OR document_id=?1 OR "
      "source_id=?1) AND status IN ('queued','running','paused','failed','verification_pending')",
      id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  // The count belongs to the connection's latest change, so it must be read under the same lock as
  // the update; another thread's statement could otherwise replace it.
  return db->changes();
}

std::expected<std::int64_t, VaultError> pause_queued_processing_tasks(vault::Vault& vault,
                                                                      std::string_view task_type) {
  auto db = vault.lock_db();
  auto r = db->execute(
      "UPDATE processing_task SET status='paused' WHERE task_type=?1 AND status='queued'",
      task_type);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  // Read before the lock ends, for the same reason as in cancel_processing_tasks.
  return db->changes();
}

}  // namespace lorvex::library
