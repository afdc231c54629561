// Opening and creating vaults for commands: see vault_access.h.
#include "cli/commands/vault_access.h"

#include <sys/stat.h>

#include "infra/common/ids.h"
#include "infra/vault/database.h"
#include "infra/vault/vault_lock.h"

namespace lorvex::cli::commands {
namespace {

using vault::VaultError;

std::expected<std::string, VaultError> read_vault_id(sqlite::Connection& conn) {
  auto id = conn.query_text("SELECT vault_id FROM vault_meta LIMIT 1");
  if (!id) return std::unexpected(VaultError::database(std::move(id.error())));
  return std::move(*id);
}

}  // namespace

std::expected<VaultHandle, VaultError> open_existing_vault(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(VaultError::not_found(path));
  }
  auto lock = vault::acquire_vault_lock(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto conn = vault::open_vault_connection(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto id = read_vault_id(*conn);
  if (!id) return std::unexpected(std::move(id.error()));
  return vault::build_vault_handle(path, std::move(*id), std::move(*conn), std::move(*lock));
}

std::expected<VaultHandle, VaultError> create_new_vault(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return std::unexpected(VaultError::already_exists(path));
  }
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(VaultError::io(ec));
  }
  auto lock = vault::acquire_vault_lock(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto conn = vault::open_vault_connection(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  const std::string id = common::new_uuid_v4();
  const std::string now = common::utc_now();
  if (auto r =
          conn->execute("INSERT INTO vault_meta (vault_id, format_version, created_at, updated_at) "
                        "VALUES (?1, 1, ?2, ?3)",
                        id, now, now);
      !r) {
    return std::unexpected(VaultError::database(std::move(r.error())));
  }
  return vault::build_vault_handle(path, id, std::move(*conn), std::move(*lock));
}

}  // namespace lorvex::cli::commands
