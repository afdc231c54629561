// Creating a new, empty vault: the database with every migration applied and its one
// `vault_meta` row (a new version-4 id, format version 1), held under the vault's lock.
//
// A path that exists in any form (even a dangling link) is refused with AlreadyExists; missing
// parent folders are created. A failure after the database file appeared removes it again before
// the lock goes, so a new vault is complete or absent.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::maintenance {

std::expected<std::shared_ptr<vault::Vault>, vault::VaultError> create_vault(
    const std::filesystem::path& path);

}  // namespace lorvex::maintenance
