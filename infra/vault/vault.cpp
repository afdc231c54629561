// The vault handle's constructors: the caches start empty and the change counter at 0.
#include "infra/vault/vault.h"

namespace lorvex::vault {

// Leaves `lock_` empty, so `vault_lock()` yields no value and dropping this handle releases no
// vault lock.
Vault::Vault(std::filesystem::path path, std::string vault_id, sqlite::Connection db)
    : path_(std::move(path)), vault_id_(std::move(vault_id)), db_(std::move(db)) {}

// Initialisers follow the declaration order in the class, which also makes `lock_` outlive `db_`
// on destruction.
Vault::Vault(std::filesystem::path path, std::string vault_id, sqlite::Connection db,
             VaultLock lock)
    : lock_(std::move(lock)),
      path_(std::move(path)),
      vault_id_(std::move(vault_id)),
      db_(std::move(db)) {}

std::shared_ptr<Vault> build_vault_handle(const std::filesystem::path& path, std::string vault_id,
                                          sqlite::Connection db, VaultLock lock) {
  // Built in place because `Vault` can't be copied or moved; a leftover weak pointer doesn't delay
  // closing the connection.
  return std::make_shared<Vault>(path, std::move(vault_id), std::move(db), std::move(lock));
}

}  // namespace lorvex::vault
