// The vault handle's constructor: the caches start empty and the change counter at 0.
#include "infra/vault/vault.h"

namespace lorvex::vault {

Vault::Vault(std::filesystem::path path, std::string vault_id, sqlite::Connection db)
    : path_(std::move(path)), vault_id_(std::move(vault_id)), db_(std::move(db)) {}

}  // namespace lorvex::vault
