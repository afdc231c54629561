// Asset loading runs the blob reads without the connection mutex; the copy holds `blob_lock`
// shared and the mutex from BEGIN to the end, so it is atomic for other users of the vault.
#include "infra/library/version_assets.h"

#include <mutex>
#include <shared_mutex>

#include "core/text/normalize.h"
#include "infra/blob/blob_store.h"
#include "infra/common/ids.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

// Loads the assets of a version in two stages: the rows are read under the connection mutex into
// AssetRow values, then each blob is fetched by its blob_hash and its BLAKE3 digest compared with
// the recorded content_hash. AssetRow carries the data between the stages, so no statement is open
// during file reads. The single-image read follows the same path for one row. Copying starts from
// the full checked list, then stores the bytes and inserts new rows for the target version inside
// one transaction.
struct AssetRow {
  std::string id, name, mime, content_hash, source_location, blob_hash;
};

}  // namespace

std::expected<std::vector<VersionAsset>, VaultError> list_version_assets(
    vault::Vault& vault, std::string_view version_id) {
  std::vector<AssetRow> rows;
  {
    auto db = vault.lock_db();
    auto st = db->prepare(
        "SELECT id,name,mime,content_hash,source_location,blob_hash FROM asset WHERE "
        "version_id=?1");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    if (auto b = st->bind_all(version_id); !b) return std::unexpected(db_error(b.error()));
    for (;;) {
      auto step = st->step();
      if (!step) return std::unexpected(db_error(std::move(step.error())));
      if (!*step) break;
      AssetRow row;
      // The pointers stand in the order of the SELECT columns, so column i lands in fields[i]. A
      // column added to the query needs an entry here and a higher loop bound, in both functions
      // that use this pattern.
      std::string* fields[] = {
          &row.id, &row.name, &row.mime, &row.content_hash, &row.source_location, &row.blob_hash};
      for (int i = 0; i < 6; ++i) {
        auto v = st->get_text(i);
        if (!v) return std::unexpected(db_error(v.error()));
        *fields[i] = std::move(*v);
      }
      rows.push_back(std::move(row));
    }
  }
  // The mutex was released with the block above; from here on only the copied rows are used.
  std::vector<VersionAsset> assets;
  assets.reserve(rows.size());
  for (AssetRow& row : rows) {
    auto bytes = blob::read_blob(vault.path(), row.blob_hash);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Must come before the moves below, which empty the row's strings.
    if (text::blake3_hex(*bytes) != row.content_hash) {
      return std::unexpected(VaultError::integrity("asset fingerprint mismatch"));
    }
    assets.push_back({std::move(row.id), std::move(row.name), std::move(row.mime),
                      std::move(row.content_hash), std::move(row.source_location),
                      std::move(*bytes)});
  }
  return assets;
}

std::expected<std::optional<VersionAsset>, VaultError> first_version_image(
    vault::Vault& vault, std::string_view version_id) {
  AssetRow row;
  {
    auto db = vault.lock_db();
    // The comparison takes exactly the first six characters and is case-sensitive: 'image/png'
    // gives 'image/' and matches, 'IMAGE/PNG' does not. Ordering by rowid makes "first"
    // repeatable.
    auto st = db->prepare(
        "SELECT id,name,mime,content_hash,source_location,blob_hash FROM asset WHERE "
        "version_id=?1 AND substr(mime,1,6)='image/' ORDER BY rowid LIMIT 1");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    if (auto b = st->bind_all(version_id); !b) return std::unexpected(db_error(b.error()));
    auto step = st->step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    // A version without an image is a success with an empty optional, and no blob is read.
    if (!*step) return std::optional<VersionAsset>{};
    std::string* fields[] = {
        &row.id, &row.name, &row.mime, &row.content_hash, &row.source_location, &row.blob_hash};
    for (int i = 0; i < 6; ++i) {
      auto v = st->get_text(i);
      if (!v) return std::unexpected(db_error(v.error()));
      *fields[i] = std::move(*v);
    }
  }
  auto bytes = blob::read_blob(vault.path(), row.blob_hash);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (text::blake3_hex(*bytes) != row.content_hash) {
    return std::unexpected(VaultError::integrity("asset fingerprint mismatch"));
  }
  return std::optional<VersionAsset>(
      VersionAsset{std::move(row.id), std::move(row.name), std::move(row.mime),
                   std::move(row.content_hash), std::move(row.source_location), std::move(*bytes)});
}

std::expected<void, VaultError> copy_version_assets(vault::Vault& vault,
                                                    std::string_view source_version_id,
                                                    std::string_view target_version_id) {
  // Done before any lock is taken here, because the call locks the connection itself. It also
  // means a damaged source asset ends the copy before a transaction starts.
  auto assets = list_version_assets(vault, source_version_id);
  if (!assets) return std::unexpected(std::move(assets.error()));
  // Taken before the connection mutex, the same order the rollback code uses; code that needs both
  // should keep to it so that two threads cannot wait for each other.
  std::shared_lock blob_guard(vault.blob_lock());
  auto db = vault.lock_db();
  // Immediate mode claims SQLite's write lock at BEGIN, so a competing writer shows up here and
  // not halfway through the inserts.
  auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
  if (!tx) return std::unexpected(db_error(std::move(tx.error())));
  for (const VersionAsset& a : *assets) {
    const std::string id = common::new_uuid_v4();
    // The blob is stored first because the row needs the returned id for its blob_hash column.
    auto blob_id = blob::put_blob(vault.path(), a.bytes);
    if (!blob_id) {
      tx->rollback();
      return std::unexpected(std::move(blob_id.error()));
    }
    // The size is taken from the loaded bytes, while content_hash is carried over, having just
    // been checked against those same bytes.
    auto r = db->execute(
        "INSERT INTO asset(id,version_id,name,mime,size,content_hash,source_location,blob_hash) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
        id, target_version_id, a.name, a.mime, static_cast<std::int64_t>(a.bytes.size()),
        a.content_hash, a.source_location, *blob_id);
    if (!r) {
      tx->rollback();
      return std::unexpected(db_error(std::move(r.error())));
    }
  }
  // A source version without assets also gets here, and commits an empty transaction.
  if (auto c = tx->commit(); !c) return std::unexpected(db_error(std::move(c.error())));
  return {};
}

}  // namespace lorvex::library
