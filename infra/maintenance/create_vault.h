// Creating a new, empty vault: the database with every migration applied and its one
// `vault_meta` row (a new version-4 id, format version 1), held under the vault's lock.
//
// A path that exists in any form (even a dangling link) is refused with AlreadyExists; missing
// parent folders are created. The database is built under a temporary name beside the target
// (".<name>.init-<uuid>") and renamed into place, without replacing anything, only when it is
// complete; a new vault is therefore complete or absent even when the process is killed. Such
// leftovers of killed inits are removed by the next init of the same path (under its lock).
//
// With `take_over_empty_file` an empty regular file at the path (one a file dialog may have made)
// is accepted and replaced by the finished database; anything else there is still AlreadyExists.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::maintenance {

std::expected<std::shared_ptr<vault::Vault>, vault::VaultError> create_vault(
    const std::filesystem::path& path, bool take_over_empty_file = false);

}  // namespace lorvex::maintenance
