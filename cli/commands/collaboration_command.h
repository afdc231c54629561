// The account, wiki and jobs commands: one dispatcher for the fourteen sub-commands, which builds
// the remote context of the invocation (the vault as collaboration store, the account's
// credential store over the secret store, the platform transport), checks the shape of the
// arguments and runs the sub-command. On a console the jobs forms without a task id open the
// workbench's jobs view. Remote failures are reported by collaboration_errors.h.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cli/commands/vault_access.h"
#include "infra/common/secret_reader.h"

namespace lorvex::cli::commands {

int run_collaboration_command(const VaultHandle& vault,
                              const std::shared_ptr<common::SecretStorage>& secrets,
                              std::string_view area, std::string_view sub,
                              std::span<const std::string> args);

}  // namespace lorvex::cli::commands
