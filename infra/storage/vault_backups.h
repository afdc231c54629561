// Vault backups as the desktop program makes them: a package written to a file the user chose, a
// package uploaded to a storage profile under "backups/", and the backup at exit, which uploads
// to a usable profile (one with a stored secret) or writes into the local backups folder.
//
// Every package is written by the vault library's package writer, which writes beside its
// destination under a temporary name and renames it into place only when it is complete, so a
// chosen file is never replaced by half a package. A package larger than the upload limit is
// never uploaded: it stays in the local backups folder. An uploaded package never replaces an
// object: a taken key gets the next free number. Nothing of an upload stays on the local disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/storage/storage_access.h"
#include "infra/vault/vault.h"

namespace lorvex::storage {

inline constexpr std::string_view kBackupKeyPrefix = "backups/";

// The chosen file of a backup: white space trimmed, a file name whose extension is "zip" in any
// letter case (the "." not its first character), and nothing there but a regular file (not
// following a link). BackupPathInvalid otherwise.
StorageResult<std::filesystem::path> checked_backup_path(std::string_view output_path);

// The package written to the chosen file (missing folders created); answers its size.
StorageResult<std::uint64_t> backup_vault_to_file(vault::Vault& vault,
                                                  std::string_view output_path);

struct BackupResult {
  enum class Target : std::uint8_t { Local, Storage };
  Target target = Target::Local;
  std::string location;  // the local path as text, or the key relative to the root
  std::uint64_t bytes = 0;
  bool oversized = false;
};

// A fresh package uploaded to the profile, or kept locally when it is over the upload limit.
StorageResult<BackupResult> upload_backup(const StorageServices& services, vault::Vault& vault,
                                          const std::filesystem::path& vault_path,
                                          std::string_view profile_id);

// The open vault and its database file, when one is open.
struct OpenVault {
  std::shared_ptr<vault::Vault> vault;
  std::filesystem::path path;
};
using CurrentVault = std::function<std::optional<OpenVault>()>;

// The backup the settings ask for at exit: none (nullopt) when it is switched off or no vault
// is open; otherwise an upload to the chosen usable profile (the one the settings name, else the
// default, else the first) or a package in the local backups folder.
StorageResult<std::optional<BackupResult>> exit_backup(const StorageServices& services,
                                                       const CurrentVault& current);

}  // namespace lorvex::storage
