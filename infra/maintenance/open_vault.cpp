// The open sequence and its repairs. The repairs run before the handle is returned, so no other
// thread can reach it yet; they still use `blob_lock` and the connection mutex like any writer.
#include "infra/maintenance/open_vault.h"

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/blob/blob_store.h"
#include "infra/common/app_home.h"
#include "infra/common/private_files.h"
#include "infra/library/document_reads.h"
#include "infra/library/source_records.h"
#include "infra/library/version_writer.h"
#include "infra/maintenance/leftovers.h"
#include "infra/vault/database.h"
#include "infra/vault/migrations.h"
#include "infra/vault/page_reclaim.h"
#include "infra/vault/vault_lock.h"

namespace lorvex::maintenance {
namespace fs = std::filesystem;
namespace {

using vault::VaultError;

using vault::db_error;

// SQLite's own verdict that the file is damaged (a truncated or overwritten database) is an
// integrity failure of the vault, not a failed database access.
VaultError damaged_as_integrity(VaultError e) {
  if (const auto* db = e.database_error()) {
    constexpr int kCorrupt = 11, kNotADatabase = 26;  // SQLITE_CORRUPT, SQLITE_NOTADB
    if (db->code == kCorrupt || db->code == kNotADatabase) {
      return VaultError::integrity(std::string(vault::kIntegrityCheckFailed));
    }
  }
  return e;
}

// The most entries of the app home whose modes one process checks (a few milliseconds).
constexpr std::size_t kMaxAppHomeEntries = 20'000;

// The vault's files hold the documents and the app home holds their indexed text: files made
// by an older build, or copied in, may still be readable by other users. The database is
// tightened before the connection opens, so the log files SQLite creates take its modes.
void restrict_vault_files(const fs::path& path) {
  if (auto home = common::app_home_dir(); home && !home->empty()) {
    // The whole app home once per process: older caches (cache/*/rag.db and its log hold the
    // indexed text), logs and settings made before files were created owner-only.
    static std::mutex mutex;
    static std::set<std::string> walked;
    std::lock_guard lock(mutex);
    if (walked.insert(home->string()).second) {
      (void)common::restrict_tree_to_owner(*home, kMaxAppHomeEntries);
    } else {
      (void)common::restrict_to_owner(*home);
    }
  }
  const std::string text = path.string();
  for (const char* suffix : {"", "-wal", "-shm"}) (void)common::restrict_to_owner(text + suffix);
  (void)common::restrict_to_owner(vault::vault_lock_path(path));
  (void)common::restrict_to_owner(blob::blob_store_dir(path));
}

}  // namespace

std::expected<std::string, VaultError> read_vault_id(sqlite::Connection& conn) {
  auto id = conn.query_text("SELECT vault_id FROM vault_meta LIMIT 1");
  if (!id) return std::unexpected(VaultError::integrity("vault_meta is missing"));
  return std::move(*id);
}

std::expected<std::shared_ptr<vault::Vault>, VaultError> open_vault_database(
    const fs::path& path, const OpenVaultOptions& options) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(VaultError::not_found(path));
  }
  // A file that is no vault is refused before anything (lock file, connection settings,
  // migrations) could write to the disk.
  if (auto checked = vault::check_vault_file(path); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto lock = vault::acquire_vault_lock(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  restrict_vault_files(path);
  // From here every early return drops `lock` (releasing the hold) after the connection.
  auto conn = vault::apply_connection_pragmas(path);
  if (!conn) return std::unexpected(damaged_as_integrity(std::move(conn.error())));
  auto healthy = vault::check_vault_integrity(*conn);
  if (!healthy) return std::unexpected(damaged_as_integrity(std::move(healthy.error())));
  if (!*healthy) {
    return std::unexpected(VaultError::integrity(std::string(vault::kIntegrityCheckFailed)));
  }
  // A database of another program in write-ahead-log mode passes the file check; it is still
  // never migrated into a vault.
  auto meta = vault::has_vault_meta_table(*conn);
  if (!meta) return std::unexpected(damaged_as_integrity(std::move(meta.error())));
  if (!*meta) return std::unexpected(VaultError::integrity(std::string(vault::kNotAVault)));
  if (auto m = vault::run_vault_migrations(*conn); !m) {
    return std::unexpected(damaged_as_integrity(std::move(m.error())));
  }
  auto id = read_vault_id(*conn);
  if (!id) return std::unexpected(std::move(id.error()));
  auto handle = vault::build_vault_handle(path, std::move(*id), std::move(*conn), std::move(*lock));
  if (options.remove_blob_temp_files) (void)remove_blob_temp_files(path);
  (void)migrate_chat_attachment_data(*handle);
  (void)repair_document_titles(*handle);
  return handle;
}

std::expected<std::uint64_t, VaultError> migrate_chat_attachment_data(vault::Vault& vault) {
  std::string lower_bound;
  std::uint64_t moved = 0;
  for (;;) {
    struct Row {
      std::string id;
      std::string content_hash;
      std::vector<std::uint8_t> data;
    };
    std::vector<Row> batch;
    {
      auto db = vault.lock_db();
      auto st = db->prepare(
          "SELECT id, content_hash, data FROM chat_attachment WHERE length(data) > 0 AND id > ?1 "
          "ORDER BY id LIMIT ?2");
      if (!st) return std::unexpected(db_error(std::move(st.error())));
      if (auto b = st->bind_all(lower_bound, static_cast<std::int64_t>(kAttachmentMoveBatch)); !b) {
        return std::unexpected(db_error(std::move(b.error())));
      }
      for (;;) {
        auto step = st->step();
        if (!step) return std::unexpected(db_error(std::move(step.error())));
        if (!*step) break;
        auto id = st->get_text(0);
        auto hash = st->get_text(1);
        auto data = st->get_blob(2);
        if (!id) return std::unexpected(db_error(id.error()));
        if (!hash) return std::unexpected(db_error(hash.error()));
        if (!data) return std::unexpected(db_error(data.error()));
        batch.push_back({std::move(*id), std::move(*hash), std::move(*data)});
      }
    }
    if (batch.empty()) break;
    lower_bound = batch.back().id;
    for (const Row& row : batch) {
      std::shared_lock blob_guard(vault.blob_lock());
      auto blob_id = blob::put_blob(vault.path(), row.data);
      if (!blob_id) return std::unexpected(std::move(blob_id.error()));
      if (*blob_id != row.content_hash) continue;  // stays inline; the blob goes at compaction
      auto db = vault.lock_db();
      auto r = db->execute("UPDATE chat_attachment SET data = x'' WHERE id = ?1", row.id);
      if (!r) return std::unexpected(db_error(std::move(r.error())));
      ++moved;
    }
  }
  if (moved > 0) (void)vault::reclaim_free_pages(vault);
  return moved;
}

std::expected<std::uint64_t, VaultError> repair_document_titles(vault::Vault& vault) {
  std::uint64_t changed = 0;
  {
    auto db = vault.lock_db();
    std::vector<std::pair<std::string, std::string>> repairs;
    {
      auto st = db->prepare("SELECT id, title FROM local_document");
      if (!st) return std::unexpected(db_error(std::move(st.error())));
      for (;;) {
        auto step = st->step();
        if (!step) return std::unexpected(db_error(std::move(step.error())));
        if (!*step) break;
        auto id = st->get_text(0);
        auto title = st->get_text(1);
        if (!id) return std::unexpected(db_error(id.error()));
        if (!title) return std::unexpected(db_error(title.error()));
        std::string repaired = library::title_from_file_name(*title);
        if (repaired != *title && !helpers::trim_white_space(repaired).empty()) {
          repairs.emplace_back(std::move(*id), std::move(repaired));
        }
      }
    }
    for (const auto& [id, title] : repairs) {
      auto r = db->execute(
          "UPDATE local_document SET title = ?1, updated_at = "
          "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?2",
          title, id);
      if (!r) return std::unexpected(db_error(std::move(r.error())));
      ++changed;
    }
  }
  if (changed == 0) return 0;
  library::invalidate_all_document_caches(vault);
  library::notify_rag_runner(vault);
  return changed;
}

}  // namespace lorvex::maintenance
