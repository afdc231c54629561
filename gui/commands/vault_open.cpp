// Opening and creating the current vault: see vault_open.h.
#include "gui/commands/vault_open.h"

#include <sys/stat.h>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/url/url.h"
#include "gui/vault_runtime.h"
#include "infra/common/ids.h"
#include "infra/config/config_load.h"
#include "infra/config/config_lookups.h"
#include "infra/config/vault_paths.h"
#include "infra/maintenance/open_vault.h"
#include "infra/vault/database.h"
#include "infra/vault/vault_lock.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using vault::VaultError;

std::string path_text(const fs::path& p) { return base::utf8_lossy(p.native()); }

// --- The provider records as the open reconciles them (kept here until the provider store
// offers the same operations). A provider is found by id or by name.

struct ProviderRow {
  std::string id;
  std::string model_type;
  bool active = false;
};

std::expected<std::optional<ProviderRow>, VaultError> get_provider_config(vault::Vault& v,
                                                                          std::string_view key) {
  auto db = v.lock_db();
  auto st = db->prepare(
      "SELECT id, model_type, is_active FROM provider_config WHERE id = ?1 OR name = ?1 ORDER BY "
      "id = ?1 DESC LIMIT 1");
  if (!st) return std::unexpected(VaultError::database(std::move(st.error())));
  if (auto b = st->bind_text(1, key); !b) {
    return std::unexpected(VaultError::database(std::move(b.error())));
  }
  auto row = st->step();
  if (!row) return std::unexpected(VaultError::database(std::move(row.error())));
  if (!*row) return std::optional<ProviderRow>();
  return std::optional<ProviderRow>(
      ProviderRow{st->column_text(0), st->column_text(1), st->column_int64(2) == 1});
}

std::expected<void, VaultError> activate_provider_config(vault::Vault& v, const ProviderRow& p) {
  const std::string now = common::utc_now();
  return vault::write_transaction(v, [&](sqlite::Connection& c) -> std::expected<void, VaultError> {
    if (auto r = c.execute(
            "UPDATE provider_config SET is_active = 0, updated_at = ?2 WHERE model_type = ?1 AND "
            "is_active = 1",
            p.model_type, now);
        !r) {
      return std::unexpected(VaultError::database(std::move(r.error())));
    }
    if (auto r = c.execute(
            "UPDATE provider_config SET is_active = 1, updated_at = ?2 WHERE id = ?1", p.id, now);
        !r) {
      return std::unexpected(VaultError::database(std::move(r.error())));
    }
    return {};
  });
}

std::expected<void, VaultError> deactivate_provider_type(vault::Vault& v,
                                                         std::string_view model_type) {
  auto db = v.lock_db();
  if (auto r = db->execute(
          "UPDATE provider_config SET is_active = 0, updated_at = ?2 WHERE model_type = ?1 AND "
          "is_active = 1",
          model_type, common::utc_now());
      !r) {
    return std::unexpected(VaultError::database(std::move(r.error())));
  }
  return {};
}

// The active chat and decision providers follow `provider.default` and `decision.model`.
std::expected<void, CommandError> reconcile_providers(vault::Vault& v,
                                                      const config::GlobalConfig& config) {
  const auto& wanted_chat = config.provider.default_;
  if (!wanted_chat) {
    if (auto r = deactivate_provider_type(v, "chat"); !r)
      return std::unexpected(map_vault_error(r.error()));
  } else {
    auto found = get_provider_config(v, *wanted_chat);
    if (!found) return std::unexpected(map_vault_error(found.error()));
    if (!*found) {
      if (auto r = deactivate_provider_type(v, "chat"); !r) {
        return std::unexpected(map_vault_error(r.error()));
      }
    } else if (!(*found)->active) {
      if (auto r = activate_provider_config(v, **found); !r) {
        return std::unexpected(map_vault_error(r.error()));
      }
    }
  }
  const std::string decision(helpers::trim_white_space(config.decision.model));
  if (decision.empty()) {
    (void)deactivate_provider_type(v, "decision");
    return {};
  }
  auto found = get_provider_config(v, decision);
  if (!found) return std::unexpected(map_vault_error(found.error()));
  if (!*found) {
    (void)deactivate_provider_type(v, "decision");
  } else {
    (void)activate_provider_config(v, **found);
  }
  return {};
}

bool is_regular_file_not_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

CommandError vault_state_save_error() {
  return command_error("VAULT_STATE_SAVE_FAILED", "error.config_save_failed",
                       "backend.next.config_save_failed.a322912a16", true);
}

}  // namespace

std::expected<std::shared_ptr<vault::Vault>, VaultError> create_vault_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  const bool existed = fs::exists(status);
  if (existed) {
    // Only an empty regular file is taken over.
    if (!fs::is_regular_file(status) || fs::file_size(path, ec) != 0 || ec) {
      return std::unexpected(VaultError::already_exists(path));
    }
  }
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(VaultError::io(ec));
  }
  auto lock = vault::acquire_vault_lock(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // From here on a file this call created is removed again on failure (before the lock goes),
  // so a new vault is complete or absent.
  const auto discard = [&](VaultError error) {
    std::error_code ignored;
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(path.string() + suffix, ignored);
    if (!existed) fs::remove(path, ignored);
    return std::unexpected(std::move(error));
  };
  auto conn = vault::open_vault_connection(path);
  if (!conn) return discard(std::move(conn.error()));
  const std::string id = common::new_uuid_v4();
  if (auto r = conn->execute(
          "INSERT INTO vault_meta (vault_id, format_version, created_at, updated_at) VALUES (?1, "
          "1, strftime('%Y-%m-%dT%H:%M:%fZ','now'), strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
          id);
      !r) {
    conn->close();
    return discard(VaultError::database(std::move(r.error())));
  }
  return vault::build_vault_handle(path, id, std::move(*conn), std::move(*lock));
}

std::expected<void, CommandError> save_vault_state(std::string_view path) {
  if (auto r = config::remember_last_vault(base::utf8_lossy(path)); !r) {
    return std::unexpected(vault_state_save_error());
  }
  return {};
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto ua = url::parse_url(a);
  const auto ub = url::parse_url(b);
  if (!ua || !ub) return false;
  return ua->scheme == ub->scheme && ua->host == ub->host &&
         ua->port_or_default() == ub->port_or_default();
}

void disconnect_account_if_server_changed(const AppState& state) {
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return;
  auto v = current_vault(*state.vault_slot);
  if (!v) return;
  auto session = load_collaboration_session(*v);
  if (!session || !*session) return;
  if ((*session)->status != "active") return;
  const std::string origin =
      config->server.origin.value_or(std::string(config::builtin_platform_origin()));
  if (same_origin((*session)->endpoint.value_or(""), origin)) return;
  // The account session is marked disconnected; signing in again binds it to the new server.
  auto db = v->lock_db();
  (void)db->execute(
      "UPDATE account_session SET status = 'disconnected' WHERE id = (SELECT "
      "account_session_id FROM collaboration_account WHERE id = 1)");
}

std::expected<VaultStatus, CommandError> open_vault_at(const AppState& state,
                                                       std::string_view path_arg) {
  auto guard = state.gate->enter_exclusive();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const std::string trimmed(helpers::trim_white_space(path_arg));
  if (trimmed.empty()) {
    return std::unexpected(invalid_input_error("backend.error.invalid_input.1817b4f9d2"));
  }
  const fs::path path(trimmed);
  auto v = create_vault_file(path);
  if (!v) return std::unexpected(map_vault_error(v.error()));
  if (auto saved = save_vault_state(trimmed); !saved) return std::unexpected(saved.error());
  state.vault_path->set(VaultPathState{path, false});
  OpenVaultEntry entry{(*v)->vault_id(), path_text(path), std::move(*v)};
  if (auto started = start_vault_runtime(state, std::move(entry)); !started) {
    return std::unexpected(started.error());
  }
  disconnect_account_if_server_changed(state);
  return read_vault_status(state);
}

std::expected<VaultStatus, CommandError> activate_vault(const AppState& state,
                                                        std::string_view path_arg) {
  auto guard = state.gate->enter_exclusive();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const std::string trimmed(helpers::trim_white_space(path_arg));
  const fs::path path(trimmed);
  if (trimmed.empty() || !is_regular_file_not_link(path)) {
    return std::unexpected(command_error(
        "VAULT_NOT_FOUND", "backend.error.vault_not_found.7ef0f95d8f",
        "backend.next.vault_not_found.7bf10cec91", false, {{"path", path_text(path)}}));
  }
  auto v = maintenance::open_vault_database(path);
  if (!v) return std::unexpected(map_vault_error(v.error()));
  {
    auto config = load_config_for_command(state.config_file_in_use);
    if (!config) return std::unexpected(std::move(config.error()));
    if (auto r = reconcile_providers(**v, *config); !r) return std::unexpected(r.error());
  }
  state.vault_path->set(VaultPathState{path, false});
  OpenVaultEntry entry{(*v)->vault_id(), path_text(path), std::move(*v)};
  if (auto started = start_vault_runtime(state, std::move(entry)); !started) {
    return std::unexpected(started.error());
  }
  if (auto saved = save_vault_state(trimmed); !saved) return std::unexpected(saved.error());
  disconnect_account_if_server_changed(state);
  return read_vault_status(state);
}

}  // namespace lorvex::gui
