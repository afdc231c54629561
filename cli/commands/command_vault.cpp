// Opening the vault a command names: see command_vault.h.
#include "cli/commands/command_vault.h"

#include <string>

#include "cli/commands/error_texts.h"
#include "cli/output/terminal.h"
#include "infra/config/config_load.h"
#include "infra/i18n/format.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::cli::commands {
namespace {

using vault::VaultError;

// Best effort: every failure leaves the providers as they were.
void align_default_provider(vault::Vault& vault) {
  auto config = config::load_global_config();
  if (!config || !config->provider.default_) return;
  const std::string& wanted = *config->provider.default_;
  bool found = false;
  bool active = false;
  {
    auto db = vault.lock_db();
    auto st = db->prepare("SELECT name, is_active FROM provider_config ORDER BY created_at, name");
    if (!st) return;
    while (true) {
      auto step = st->step();
      if (!step) return;
      if (!*step) break;
      if (st->column_text_view(0) == wanted) {
        found = true;
        if (st->column_int64(1) == 1) active = true;
      }
    }
  }
  if (found && !active) (void)activate_provider_config(vault, wanted);
}

}  // namespace

std::expected<void, VaultError> activate_provider_config(vault::Vault& vault,
                                                         std::string_view name) {
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        auto type = conn.query_text(
            "SELECT model_type FROM provider_config WHERE id=?1 OR name=?1 LIMIT 1", name);
        if (!type) return std::unexpected(VaultError::database(std::move(type.error())));
        if (auto r = conn.execute(
                "UPDATE provider_config SET is_active=0 WHERE model_type=?1 AND is_active=1",
                *type);
            !r) {
          return std::unexpected(VaultError::database(std::move(r.error())));
        }
        if (auto r = conn.execute(
                "UPDATE provider_config SET is_active=1 WHERE id=(SELECT id FROM provider_config "
                "WHERE id=?1 OR name=?1 LIMIT 1)",
                name);
            !r) {
          return std::unexpected(VaultError::database(std::move(r.error())));
        }
        return {};
      });
}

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
