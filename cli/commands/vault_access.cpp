// Opening and creating vaults for commands: see vault_access.h.
#include "cli/commands/vault_access.h"

#include "infra/common/ids.h"
#include "infra/maintenance/open_vault.h"
#include "infra/vault/database.h"
#include "infra/vault/vault_lock.h"

namespace lorvex::cli::commands {

using vault::VaultError;

std::expected<VaultHandle, VaultError> open_existing_vault(const std::filesystem::path& path) {
  return maintenance::open_vault_database(path);
}

// Works in a fixed order: refuse an existing path, make the parent folder, take the lock, open the
// database, insert the vault_meta row. Failures up to the lock return directly, since discard
// removes database files and this call has made none yet.
std::expected<VaultHandle, VaultError> create_new_vault(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling symlink at path counts as existing and
  // is refused.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return std::unexpected(VaultError::already_exists(path));
  }
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(VaultError::io(ec));
  }
  auto lock = vault::acquire_vault_lock(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // From here on the database file exists; a failure removes it again (before the lock goes),
  // so a new vault is complete or absent.
  const auto discard = [&](VaultError error) {
    std::error_code ignored;
    // SQLite keeps its write-ahead log and shared memory beside the database: for v.db the loop
    // removes v.db, v.db-wal and v.db-shm.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path.string() + suffix, ignored);
    }
    return std::unexpected(std::move(error));
  };
  auto conn = vault::open_vault_connection(path);
  if (!conn) return discard(std::move(conn.error()));
  const std::string id = common::new_uuid_v4();
  const std::string now = common::utc_now();
  if (auto r =
          conn->execute("INSERT INTO vault_meta (vault_id, format_version, created_at, updated_at) "
                        "VALUES (?1, 1, ?2, ?3)",
                        id, now, now);
      !r) {
    // The connection closes first so that SQLite no longer holds the files discard removes.
    conn->close();
    return discard(VaultError::database(std::move(r.error())));
  }
  return vault::build_vault_handle(path, id, std::move(*conn), std::move(*lock));
}

}  // namespace lorvex::cli::commands
