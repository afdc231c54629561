// The open vault handle, shared by reference count (std::shared_ptr<Vault>).
//
// Locking rules:
// - The database connection sits behind one mutex that is not re-entrant. An operation locks it
//   with `lock_db()`, runs its statements (a write of several statements inside one
//   "BEGIN IMMEDIATE" transaction, see write_transaction.h) and unlocks after "COMMIT" or
//   "ROLLBACK". An operation that takes the mutex itself is never called while it is held.
// - `blob_lock` is taken shared by every writer of blob files from before the blob is written
//   until the rows that reference it are committed, and exclusively by blob garbage collection,
//   so a sweep never deletes a blob a writer has just referenced again. Lock order: `blob_lock`
//   before the connection mutex.
// - The caches are filled and invalidated by the document library; cache invalidation and the
//   retrieval runner's wake-up happen after a commit, with the connection mutex released.
// Dropping the handle closes the connection, then drops the caches, and last releases the vault
// lock (when the handle holds one), so the lock file never goes while the database is open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault_lock.h"

namespace lorvex::vault {

// One document as the library list shows it (the list query's columns, in order).
struct DocumentListRow {
  std::string id;
  std::string title;
  std::string category_name;  // empty when the document has no category
  std::string content_status;
  std::optional<std::string> updated_at;
  std::string doc_kind;  // may be empty
  std::optional<std::string> last_error_code;
};

class Vault {
  // Declared first, so destroyed last: after the connection and the caches.
  std::optional<VaultLock> lock_;

 public:
  // The connection must come from open_vault_connection (settings applied, checked, migrated).
  Vault(std::filesystem::path path, std::string vault_id, sqlite::Connection db);
  // The same, holding the vault's lock for the handle's lifetime.
  Vault(std::filesystem::path path, std::string vault_id, sqlite::Connection db, VaultLock lock);
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // The vault database file.
  const std::filesystem::path& path() const { return path_; }
  const std::string& vault_id() const { return vault_id_; }

  // The connection, held for as long as the returned guard lives.
  class LockedDb {
   public:
    sqlite::Connection& operator*() const { return *db_; }
    sqlite::Connection* operator->() const { return db_; }
    sqlite::Connection& conn() const { return *db_; }

   private:
    friend class Vault;
    LockedDb(std::mutex& m, sqlite::Connection& db) : lock_(m), db_(&db) {}
    std::unique_lock<std::mutex> lock_;
    sqlite::Connection* db_;
  };
  LockedDb lock_db() { return LockedDb(db_mutex_, db_); }

  std::shared_mutex& blob_lock() { return blob_lock_; }
  // The lock guard, when the handle was built with one.
  const std::optional<VaultLock>& vault_lock() const { return lock_; }

  // Document caches (owned by the document library's reads and writers).
  std::atomic<std::uint64_t> change_counter{0};  // only ever grows, by 1 per invalidation
  std::shared_mutex document_list_mutex;
  std::optional<std::vector<DocumentListRow>> document_list_cache;  // under document_list_mutex
  std::shared_mutex version_markdown_mutex;
  std::unordered_map<std::string, std::string> version_markdown_cache;  // version id -> text

  // Retrieval: whether the sidecar is attached as schema "rag", and the runner's wake-up. The
  // wake-up is shared so the runner can wait on it between passes without keeping the vault
  // alive (it holds the vault weakly, see infra/rag/runner.h).
  std::atomic<bool> rag_attached{false};
  struct RagWakeup {
    std::mutex mutex;
    bool work_pending = false;  // under mutex
    std::condition_variable cv;
  };
  const std::shared_ptr<RagWakeup> rag_wakeup = std::make_shared<RagWakeup>();

 private:
  std::filesystem::path path_;
  std::string vault_id_;
  std::mutex db_mutex_;
  sqlite::Connection db_;
  std::shared_mutex blob_lock_;
};

// Assembles the handle of an opened vault: the path is copied, the connection goes behind the
// handle's mutex, the caches start empty and the guard is kept until the handle is dropped.
std::shared_ptr<Vault> build_vault_handle(const std::filesystem::path& path, std::string vault_id,
                                          sqlite::Connection db, VaultLock lock);

}  // namespace lorvex::vault
