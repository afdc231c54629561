// The two ways a command gets hold of a vault: opening one that exists and creating a new one.
//
// Opening refuses anything that is not an existing regular file with NotFound and creates
// nothing; creating refuses a path that exists with AlreadyExists. Both hand back a handle that
// owns the connection (and the vault's lock while it lives); dropping it closes the vault.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::cli::commands {

using VaultHandle = std::shared_ptr<vault::Vault>;

std::expected<VaultHandle, vault::VaultError> open_existing_vault(
    const std::filesystem::path& path);
std::expected<VaultHandle, vault::VaultError> create_new_vault(const std::filesystem::path& path);

}  // namespace lorvex::cli::commands
