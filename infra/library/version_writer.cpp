// The version writer. Invariant: a version row and its asset rows are written in the same
// transaction as the caller's other statements; blob files are written before their rows and
// survive a rollback unreferenced (the sweep or compaction removes them later).
#include "infra/library/version_writer.h"

#include <mutex>
#include <shared_mutex>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/text/normalize.h"
#include "infra/blob/blob_store.h"
#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/library/stored_text.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

// Normalises once and feeds the same string to both hashes. The number stays 0 here;
// insert_version_row fills it in.
VersionHashes version_hashes(std::string_view markdown) {
  const std::string normalized = text::normalize_newlines(markdown);
  return {text::blake3_hex(normalized), text::normalized_text_sha256(normalized), 0};
}

PreparedVersionText prepare_version_text(std::string_view markdown) {
  return {version_hashes(markdown), encode_stored_text(markdown)};
}

namespace detail {

// For versions 1, 2 and 3 this gives 4 and the id of version 3. The aggregate query yields a row
// even for a document without versions, where COALESCE turns the NULL maximum into 0: the result
// is then 1 and no parent. Numbering follows the maximum, not the count.
std::expected<std::pair<std::int64_t, std::optional<std::string>>, VaultError> next_version_slot(
    sqlite::Connection& conn, std::string_view document_id) {
  auto row = conn.query_row(
      "SELECT COALESCE(MAX(version_no),0),(SELECT id FROM document_version WHERE document_id=?1 "
      "ORDER BY version_no DESC LIMIT 1) FROM document_version WHERE document_id=?1",
      document_id);
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  auto max = row->get_int64(0);
  if (!max) return std::unexpected(db_error(max.error()));
  auto parent = row->get_optional_text(1);
  if (!parent) return std::unexpected(db_error(parent.error()));
  return std::pair<std::int64_t, std::optional<std::string>>(*max + 1, std::move(*parent));
}

std::expected<VersionHashes, VaultError> insert_version_row(sqlite::Connection& conn,
                                                            const VersionRow& row) {
  // Declared at function scope because the reference below may bind to it. With prepared_text set,
  // row.markdown is not read at all, so the caller must have prepared it from the same text.
  PreparedVersionText worked_out;
  if (row.prepared_text == nullptr) worked_out = prepare_version_text(row.markdown);
  const PreparedVersionText& text = row.prepared_text ? *row.prepared_text : worked_out;
  // A copy, so that setting the number leaves the caller's prepared text unchanged.
  VersionHashes hashes = text.hashes;
  hashes.version_no = row.version_no;
  const std::vector<std::uint8_t>& stored = text.stored;
  // The placeholders follow the column list one by one, so a new column needs a matching position
  // in the values and in the arguments. SQLite supplies created_at in UTC with milliseconds.
  auto r = conn.execute(
      "INSERT INTO document_version(id,document_id,version_no,kind,parent_version_id,markdown,"
      "outline,structure,version_fingerprint,wiki_content_hash,quality,data_boundary,"
      "source_location,provider_name,model_version,created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,"
      "?9,?10,?11,?12,?13,?14,?15,strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
      row.id, row.document_id, row.version_no, row.kind, row.parent_version_id,
      std::span<const std::uint8_t>(stored), row.outline, row.structure, hashes.version_fingerprint,
      hashes.wiki_content_hash, row.quality, row.data_boundary, row.source_location,
      row.provider_name, row.model_version);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return hashes;
}

// Stops at the first failure. Rows inserted before it are left for the caller's rollback, while
// blob files already written stay on disk.
std::expected<void, VaultError> insert_version_assets(
    sqlite::Connection& conn, const std::filesystem::path& vault_path, std::string_view version_id,
    const std::vector<VersionAssetInput>& assets) {
  for (const VersionAssetInput& asset : assets) {
    const std::string asset_id = common::new_uuid_v4();
    const std::string content_hash = text::blake3_hex(asset.bytes);
    auto blob_id = blob::put_blob(vault_path, asset.bytes);
    if (!blob_id) return std::unexpected(std::move(blob_id.error()));
    auto r = conn.execute(
        "INSERT INTO asset(id,version_id,source_location,name,mime,size,content_hash,blob_hash) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
        asset_id, version_id, asset.source_location, asset.name, asset.mime,
        static_cast<std::int64_t>(asset.bytes.size()), content_hash, *blob_id);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
  }
  return {};
}

}  // namespace detail

// A failure at a later step leaves the earlier statements pending in the caller's transaction, so
// the caller must roll back on any error and not commit what was done so far.
std::expected<VersionHashes, VaultError> insert_document_version(
    sqlite::Connection& conn, vault::Vault& vault, std::string_view version_id,
    std::string_view document_id, std::string_view kind,
    const std::optional<std::string>& parent_version_id, std::string_view markdown,
    std::string_view quality, const std::vector<VersionAssetInput>& assets) {
  // Checked before the first statement, so a refused kind leaves the transaction untouched.
  if (kind != "parsed" && kind != "ai_cleaned" && kind != "human_reviewed") {
    return std::unexpected(VaultError::invalid_operation(
        "VERSION_KIND_INVALID", "invalid version kind: " + std::string(kind)));
  }
  auto slot = detail::next_version_slot(conn, document_id);
  if (!slot) return std::unexpected(std::move(slot.error()));

  // From the slot only the number is used; parent_version_id is stored as given, so nullopt
  // becomes NULL. With no prepared_text set, the hashing and encoding happen inside the
  // transaction.
  detail::VersionRow row;
  row.id = std::string(version_id);
  row.document_id = std::string(document_id);
  row.version_no = slot->first;
  row.kind = std::string(kind);
  row.parent_version_id = parent_version_id;
  row.markdown = markdown;
  row.outline = "[]";
  row.structure = "{}";
  row.quality = std::string(quality);
  auto hashes = detail::insert_version_row(conn, row);
  if (!hashes) return std::unexpected(std::move(hashes.error()));

  if (auto r = conn.execute(
          "UPDATE local_document SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id "
          "= ?1",
          document_id);
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  // Only the start of the trimmed text matters to the LIKE test, so only that is bound.
  const std::string normalized = text::normalize_newlines(markdown);
  // head is a view into normalized, which must live until the statement has run. The marker is 16
  // ASCII bytes, so 64 are ample, and the floor boundary keeps the cut from splitting a UTF-8
  // character.
  std::string_view head = helpers::trim_white_space_start(normalized);
  head = head.substr(0, base::utf8_floor_boundary(head, 64));
  // The kind follows each new text: a 'table' document turns into 'document' when its next version
  // lacks the marker, and the reverse.
  if (auto r = conn.execute(
          "UPDATE local_document SET doc_kind = CASE WHEN ?2 LIKE '<!--wlt:large-->%' THEN "
          "'table' ELSE 'document' END WHERE id = ?1 AND doc_kind NOT IN ('pdf', 'image', "
          "'presentation')",
          document_id, head);
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  if (auto r = detail::insert_version_assets(conn, vault.path(), version_id, assets); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return hashes;
}

std::expected<VersionHashes, VaultError> add_document_version(
    vault::Vault& vault, std::string_view version_id, std::string_view document_id,
    std::string_view kind, const std::optional<std::string>& parent_version_id,
    std::string_view markdown, std::string_view quality,
    const std::vector<VersionAssetInput>& assets, const VersionWriteGuard& guard) {
  std::expected<VersionHashes, VaultError> result;
  {
    // Locals are destroyed in reverse order, so the transaction object goes first, then the
    // connection is released, then the blob lock. Reordering these declarations would break that.
    std::shared_lock blob_guard(vault.blob_lock());
    auto db = vault.lock_db();
    // Immediate mode takes SQLite's write lock at the start, so what the guard reads and the
    // maximum behind the new number still hold at commit.
    auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
    if (!tx) return std::unexpected(db_error(std::move(tx.error())));
    if (guard) {
      if (auto checked = guard(db.conn()); !checked) {
        tx->rollback();
        return std::unexpected(std::move(checked.error()));
      }
    }
    result = insert_document_version(db.conn(), vault, version_id, document_id, kind,
                                     parent_version_id, markdown, quality, assets);
    if (!result) {
      tx->rollback();
      return result;
    }
    if (auto c = tx->commit(); !c) return std::unexpected(db_error(std::move(c.error())));
  }
  // Reached only after a successful commit and with both locks released, so text from a
  // rolled-back version does not enter the cache. The runner is woken last, when the committed
  // rows can be read.
  cache_version_markdown(vault, version_id, std::string(markdown));
  invalidate_document_cache(vault, document_id);
  notify_rag_runner(vault);
  return result;
}

void notify_rag_runner(vault::Vault& vault) {
  auto& wakeup = *vault.rag_wakeup;
  {
    // Setting the flag under the mutex keeps a waiter from missing it between its check and its
    // sleep. Several calls before the runner looks collapse into one flag.
    std::lock_guard lock(wakeup.mutex);
    wakeup.work_pending = true;
  }
  wakeup.cv.notify_all();
}

}  // namespace lorvex::library
