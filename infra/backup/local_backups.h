// The backup packages the program keeps on the local disk by itself: the folder `backups` beside
// the vault file, file names "<stem>-YYYYMMDD-HHMMSS.zip" in local time, and the rotation that
// keeps the newest few of one stem. A package the user writes to a file of their choosing does
// not use this folder.
//
// Rotation deletes only names of exactly the stem's form (the stem byte for byte, "-", eight
// ASCII digits, "-", six ASCII digits, ".zip" in lower case); no other file of the folder is ever
// touched, and failures to list or delete are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::backup {

// `backups` inside the vault file's folder ("." when the path has none), created with its
// missing parents.
std::expected<std::filesystem::path, vault::VaultError> local_backups_dir(
    const std::filesystem::path& vault_path);

// The vault file's name without its last extension (invalid UTF-8 replaced); "vault" when empty.
std::string backup_file_stem(const std::filesystem::path& vault_path);

// "<stem>-YYYYMMDD-HHMMSS.zip" for the local time of `at`.
std::string backup_file_name(std::string_view stem, std::chrono::system_clock::time_point at =
                                                        std::chrono::system_clock::now());

// Whether `name` belongs to the rotation set of `stem`.
bool is_rotated_backup_name(std::string_view name, std::string_view stem);

// Leaves the `keep` greatest names of the stem's rotation set and deletes the others; never fails.
void prune_local_backups(const std::filesystem::path& folder, std::string_view stem,
                         std::uint64_t keep);

struct LocalBackup {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// A new package of the vault in the backups folder, then the rotation.
std::expected<LocalBackup, vault::VaultError> write_local_backup(
    vault::Vault& vault, const std::filesystem::path& vault_path, std::uint64_t keep);

// A copy of a written package in the backups folder under its own name (replacing a file of that
// name), then the rotation. The source stays for the caller to remove.
std::expected<std::filesystem::path, vault::VaultError> keep_oversized_backup(
    const std::filesystem::path& package, const std::filesystem::path& vault_path,
    std::uint64_t keep);

}  // namespace lorvex::backup
