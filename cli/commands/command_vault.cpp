// Opening the vault a command names: see command_vault.h.
#include "cli/commands/command_vault.h"

#include <string>

#include "cli/commands/error_texts.h"
#include "cli/output/terminal.h"
#include "infra/config/config_load.h"
#include "infra/i18n/format.h"
#include "infra/providers/provider_store.h"

namespace lorvex::cli::commands {
namespace {

using vault::VaultError;

// Best effort: the providers follow `provider.default` when the configuration reads, and every
// failure leaves them as they were.
void align_default_provider(vault::Vault& vault) {
  auto config = config::load_global_config();
  if (!config) return;
  (void)providers::align_default_provider(vault, config->provider.default_);
}

}  // namespace

std::expected<VaultHandle, int> open_command_vault(std::string_view path) {
  auto opened = maintenance::open_vault_database(std::filesystem::path(std::string(path)));
  if (!opened) {
    if (opened.error().is(VaultError::Kind::NotFound)) {
      output::print_error_line(
          i18n::format_message("cli.commands.mod.vault_file_not_found", {{"p", path}}));
      return std::unexpected(kExitUsage);
    }
    output::print_error_line(i18n::format_message(
        "cli.commands.vault.vault_open_failed", {{"error", vault_error_message(opened.error())}}));
    return std::unexpected(kExitFailure);
  }
  align_default_provider(**opened);
  return std::move(*opened);
}

}  // namespace lorvex::cli::commands
