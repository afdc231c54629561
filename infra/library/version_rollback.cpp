// Rollback. The head check and the new number use the maximum read inside the write
// transaction, so two rollbacks of one document at the same time get consecutive numbers.
#include "infra/library/version_rollback.h"

#include <mutex>
#include <shared_mutex>

#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/library/remote_sync_state.h"
#include "infra/library/stored_text.h"
#include "infra/library/version_assets.h"
#include "infra/library/version_writer.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

// Copies an older version of a document to the top of its history. The target's row, text and
// assets are first read and decoded with no transaction open, so a read failure leaves the
// database untouched. One immediate transaction then checks that the target is not the head,
// inserts the new version and adjusts the document's status. Caches, push state and the RAG runner
// are dealt with after the commit, once the blob lock and the connection mutex are released.
std::expected<std::pair<std::string, std::int64_t>, VaultError> rollback_document_version(
    vault::Vault& vault, std::string_view document_id, std::string_view target_version_id) {
  std::int64_t target_no = 0;
  std::vector<std::uint8_t> stored;
  std::string quality;
  {
    auto db = vault.lock_db();
    // Matching on both ids makes a version of another document look the same as one that does not
    // exist.
    auto row = db->query_row(
        "SELECT version_no, markdown, quality FROM document_version WHERE id = ?1 AND "
        "document_id = ?2",
        target_version_id, document_id);
    if (!row) {
      // Only the absence of a row becomes VERSION_NOT_FOUND; other failures stay database errors.
      if (row.error().kind == sqlite::ErrorKind::NoRows) {
        return std::unexpected(VaultError::invalid_operation("VERSION_NOT_FOUND"));
      }
      return std::unexpected(db_error(std::move(row.error())));
    }
    auto no = row->get_int64(0);
    auto md = row->get_blob(1);
    auto q = row->get_text(2);
    if (!no) return std::unexpected(db_error(no.error()));
    if (!md) return std::unexpected(db_error(md.error()));
    if (!q) return std::unexpected(db_error(q.error()));
    target_no = *no;
    stored = std::move(*md);
    quality = std::move(*q);
  }
  // The block above has released the mutex, which list_version_assets below needs to take for
  // itself.
  auto markdown = decode_stored_text(stored);
  if (!markdown) return std::unexpected(std::move(markdown.error()));
  auto assets = list_version_assets(vault, target_version_id);
  if (!assets) return std::unexpected(std::move(assets.error()));
  std::vector<VersionAssetInput> inputs;
  inputs.reserve(assets->size());
  for (VersionAsset& a : *assets) {
    // The bytes are moved, not copied, into the form the version writer takes. Old asset ids and
    // digests are left behind.
    inputs.push_back(
        {std::move(a.name), std::move(a.mime), std::move(a.source_location), std::move(a.bytes)});
  }

  const std::string new_id = common::new_uuid_v4();
  std::int64_t new_no = 0;
  {
    // The blob lock comes before the connection mutex, as in copy_version_assets, and covers the
    // insert, which is given the asset bytes.
    std::shared_lock blob_guard(vault.blob_lock());
    auto db = vault.lock_db();
    auto written = vault::immediate_transaction(
        db.conn(), [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
          auto max = conn.query_int64(
              "SELECT COALESCE(MAX(version_no), 0) FROM document_version WHERE document_id = ?1",
              document_id);
          if (!max) return std::unexpected(db_error(std::move(max.error())));
          // With versions 1 to 5, target 3 passes because the maximum is 5, while target 5 is
          // refused. Inside the transaction no other writer can raise the maximum between this
          // check and the insert.
          if (*max == target_no) {
            return std::unexpected(VaultError::invalid_operation(
                "ROLLBACK_TARGET_IS_HEAD", "the target version is already the latest version"));
          }
          auto hashes =
              insert_document_version(conn, vault, new_id, document_id, "human_reviewed",
                                      std::string(target_version_id), *markdown, quality, inputs);
          if (!hashes) return std::unexpected(std::move(hashes.error()));
          // The number comes from the writer, not from the maximum read above. It is used only if
          // the transaction succeeds.
          new_no = hashes->version_no;
          // Only a document marked 'failed' returns to 'draft', since it now has readable content;
          // with another status this statement changes nothing.
          auto r = conn.execute(
              "UPDATE local_document SET content_status = 'draft', updated_at = "
              "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?1 AND content_status = 'failed'",
              document_id);
          if (!r) return std::unexpected(db_error(std::move(r.error())));
          return {};
        });
    if (!written) return std::unexpected(std::move(written.error()));
  }
  // Placed after the commit, so the cache cannot hold the text of a version that was rolled back.
  // The markdown is moved away here, its last use.
  cache_version_markdown(vault, new_id, std::move(*markdown));
  invalidate_document_cache(vault, document_id);
  if (auto r = mark_push_modified(vault, document_id); !r)
    return std::unexpected(std::move(r.error()));
  notify_rag_runner(vault);
  return std::pair<std::string, std::int64_t>(new_id, new_no);
}

}  // namespace lorvex::library
