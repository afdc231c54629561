// `VaultStatus`: which vault is current and in what state, as `vault_get_status`, `vault_init`,
// `vault_open` and `vault_close` answer it. Building it never fails: a part that cannot be read
// becomes zero, false or null. It changes nothing; probing a closed vault's file opens and closes
// one connection with the vault connection settings (no lock file, no migrations).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "gui/app_state.h"

namespace lorvex::gui {

struct VaultStatus {
  bool initialized = false;
  bool open = false;
  std::optional<std::string> vault_path;
  std::optional<std::string> vault_id;
  std::int64_t total_documents = 0;
  std::int64_t pending_tasks = 0;
  std::int64_t failed_tasks = 0;
  std::optional<std::string> current_provider;
  bool account_connected = false;
  std::optional<std::string> account_name;
  std::string app_version;
};

VaultStatus read_vault_status(const AppState& state);

// True for an existing regular file that is not a symbolic link.
bool is_plain_file(const std::filesystem::path& path);
nlohmann::json vault_status_json(const VaultStatus& status);

// The name of the active provider of a model type ("chat", "decision"), or none.
std::expected<std::optional<std::string>, vault::VaultError> active_provider_name(
    vault::Vault& v, std::string_view model_type);

}  // namespace lorvex::gui
