// The handle through which a command holds a vault: the shared vault handle of the library.
// Opening (`maintenance::open_vault_database`) and creating (`maintenance::create_vault`) live
// in the vault library; dropping the last handle closes the vault and releases its lock.
#pragma once

#include <memory>

#include "infra/maintenance/create_vault.h"
#include "infra/maintenance/open_vault.h"
#include "infra/vault/vault.h"

namespace lorvex::cli::commands {

using VaultHandle = std::shared_ptr<vault::Vault>;

}  // namespace lorvex::cli::commands
