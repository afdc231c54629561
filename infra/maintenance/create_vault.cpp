// Creating a vault: see create_vault.h.
#include "infra/maintenance/create_vault.h"

#include "infra/common/ids.h"
#include "infra/vault/database.h"
#include "infra/vault/vault_lock.h"

namespace lorvex::maintenance {

using vault::VaultError;

std::expected<std::shared_ptr<vault::Vault>, VaultError> create_vault(
    const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return std::unexpected(VaultError::already_exists(path));
  }
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(VaultError::io(ec));
  }
  auto lock = vault::acquire_vault_lock(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // From here on the database file exists; a failure removes it again (before the lock goes).
  const auto discard = [&](VaultError error) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path.string() + suffix, ignored);
    }
    return std::unexpected(std::move(error));
  };
  auto conn = vault::open_vault_connection(path);
  if (!conn) return discard(std::move(conn.error()));
  const std::string id = common::new_uuid_v4();
  if (auto r = vault::insert_vault_meta(*conn, id); !r) {
    conn->close();
    return discard(std::move(r.error()));
  }
  return vault::build_vault_handle(path, id, std::move(*conn), std::move(*lock));
}

}  // namespace lorvex::maintenance
