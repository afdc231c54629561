// Creating a vault: see create_vault.h.
#include "infra/maintenance/create_vault.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "infra/common/atomic_file.h"
#include "infra/common/ids.h"
#include "infra/maintenance/open_vault.h"
#include "infra/vault/database.h"
#include "infra/vault/vault_lock.h"

namespace lorvex::maintenance {
namespace fs = std::filesystem;

using vault::VaultError;

namespace {

constexpr std::string_view kInitMarker = ".init-";

void remove_database_files(const fs::path& db) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::remove(db.string() + suffix, ignored);
  }
}

// Databases of earlier inits of this path that were killed before their rename. Only an init
// holding the path's vault lock calls this, so none of them belongs to a live init.
void remove_stale_inits(const fs::path& path) {
  const std::string prefix = "." + path.filename().string() + std::string(kInitMarker);
  std::error_code ec;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) fs::remove(entry.path(), ec);
  }
}

bool is_empty_regular_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size == 0;
}

// Moves the finished database to its name, refusing to replace anything that appeared there
// (except the empty file the caller agreed to take over, checked again under the lock).
std::expected<void, VaultError> publish(const fs::path& from, const fs::path& to,
                                        bool replace_empty_file) {
  if (replace_empty_file && is_empty_regular_file(to)) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
      common::sync_directory(to.has_parent_path() ? to.parent_path() : fs::path("."));
      return {};
    }
    return std::unexpected(VaultError::io(std::error_code(errno, std::generic_category())));
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    common::sync_directory(to.has_parent_path() ? to.parent_path() : fs::path("."));
    return {};
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {  // a file system without the no-replace rename
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      common::sync_directory(to.has_parent_path() ? to.parent_path() : fs::path("."));
      return {};
    }
    err = errno;
  }
  if (err == EEXIST) return std::unexpected(VaultError::already_exists(to));
  return std::unexpected(VaultError::io(std::error_code(err, std::generic_category())));
}

}  // namespace

std::expected<std::shared_ptr<vault::Vault>, VaultError> create_vault(const fs::path& path,
                                                                      bool take_over_empty_file) {
  std::error_code ec;
  const bool take_over = take_over_empty_file && is_empty_regular_file(path);
  if (!take_over && fs::exists(fs::symlink_status(path, ec))) {
    return std::unexpected(VaultError::already_exists(path));
  }
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(VaultError::io(ec));
  }
  auto lock = vault::acquire_vault_lock(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  remove_stale_inits(path);

  // The database is built under a temporary name beside the target and renamed into place only
  // when its schema and `vault_meta` row are written and checkpointed, so a killed init never
  // leaves a file at the vault's path that is not a complete vault.
  const fs::path temp =
      (path.has_parent_path() ? path.parent_path() : fs::path(".")) /
      ("." + path.filename().string() + std::string(kInitMarker) + common::new_uuid_v4());
  {
    auto conn = vault::open_vault_connection(temp);
    if (!conn) {
      remove_database_files(temp);
      return std::unexpected(std::move(conn.error()));
    }
    if (auto r = vault::insert_vault_meta(*conn, common::new_uuid_v4()); !r) {
      conn->close();
      remove_database_files(temp);
      return std::unexpected(std::move(r.error()));
    }
    // Closing the only connection checkpoints the log into the file and removes it.
    conn->close();
  }
  if (auto r = publish(temp, path, take_over); !r) {
    remove_database_files(temp);
    return std::unexpected(std::move(r.error()));
  }
  // The open takes a second hold of the lock we hold; ours goes when this function returns.
  return open_vault_database(path);
}

}  // namespace lorvex::maintenance
