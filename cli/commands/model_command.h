// The `model` commands: the provider configurations stored in a vault (list, add, select, test,
// disable, delete, vision). API keys go to the secret store, never into the vault; the name of
// the default chat provider is mirrored into `provider.default` of config.toml.
//
// Exit codes: 0 done; 1 a store operation failed, or `test` found the provider local, the
// network failed or the server answered with an error; 2 usage (unknown sub-command, missing
// target or option value, unknown option, the key could not be read, `vision` arguments, `select
// local`, `test` of an unknown provider or one without endpoint); 4 the API key could not be
// saved (`add`) or is not in the secret store (`test`).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "infra/common/secret_reader.h"
#include "infra/vault/vault.h"

namespace lorvex::cli::commands {

int model_command(vault::Vault& vault, common::SecretStorage& secrets, std::string_view sub,
                  std::span<const std::string> args);

}  // namespace lorvex::cli::commands
