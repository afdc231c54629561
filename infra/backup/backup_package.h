// Backup packages: one ZIP archive holding everything needed to rebuild a vault elsewhere.
//
// Entries, in this order: "manifest.json" (compact JSON {"format":"lorvex-backup","vault_id":...,
// "version":2}), "snapshot.db" (a consistent copy of the vault database made with VACUUM INTO,
// in journal mode DELETE) and one "blobs/<64 hex digits>.blob" per blob the snapshot references,
// unchanged. Manifest and snapshot are compressed with Zstandard level 15, blobs with level 6.
//
// Export reads the database through a read-only connection of its own (the vault stays usable)
// and writes the package beside its destination under a temporary name, moving it into place only
// when it is complete: the destination is never touched by a failed export, and a missing blob
// fails the export rather than leaving a hole.
//
// Import (restore) checks the manifest, then writes the snapshot and every blob of the package;
// each blob is verified against its content address before it takes its final name. Entry names
// other than the three forms are refused, so nothing can be written outside the destination
// whatever the archive says. Import itself leaves what it wrote for its caller to remove;
// `restore_backup_as_new_vault` is the whole restore: it stages beside the target, checks the
// staged vault and moves it into place, or removes every staged file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::backup {

inline constexpr std::string_view kBackupFormat = "lorvex-backup";
inline constexpr std::int64_t kBackupVersion = 2;
inline constexpr std::uint64_t kManifestLimit = 1'048'576;
inline constexpr std::uint64_t kEntryCountLimit = 100'000;
inline constexpr std::uint64_t kSnapshotLimit = 2'147'483'648;
inline constexpr std::uint64_t kBlobEntryLimit = 2'147'483'648;
inline constexpr std::uint64_t kExpandedTotalLimit = 17'179'869'184;

// Exports the vault into a package at `destination`; returns the package's size in bytes.
std::expected<std::uint64_t, vault::VaultError> write_backup_snapshot(
    vault::Vault& vault, const std::filesystem::path& destination);

// Writes the archive itself (used by write_backup_snapshot).
std::expected<void, vault::VaultError> write_backup_package(
    const std::filesystem::path& package_path, std::string_view vault_id,
    const std::filesystem::path& snapshot_path, const std::vector<std::string>& blob_ids,
    const std::filesystem::path& blob_dir);

// The 64 digits of "blobs/<64 hex digits>.blob", or nothing.
std::optional<std::string_view> blob_id_from_entry_name(std::string_view name);

// BLAKE3 of a whole open file, read in 64 KiB chunks; the descriptor is closed either way.
std::expected<std::string, std::error_code> hash_file_blake3(int fd);

// The first id whose blob file is not present (an id the blob store refuses counts as missing).
std::optional<std::string> find_missing_blob(const std::filesystem::path& blob_dir,
                                             std::vector<std::string> ids);

// Deletes the database file, then the blob folder with everything in it; ignores every error.
void remove_staged_vault(const std::filesystem::path& db_path,
                         const std::filesystem::path& blob_dir);

// Unpacks a package into `destination` and its blob folder; returns the manifest's vault id.
// Every refusal of the package is the integrity error "invalid backup package: <reason>".
std::expected<std::string, vault::VaultError> import_backup_package(
    const std::filesystem::path& package, const std::filesystem::path& destination);

// The whole restore into a new vault at `target` (which must not exist): takes the target's vault
// lock, imports into a staging path beside it, checks the staged database (integrity, vault id,
// every referenced blob present) and moves database and blob folder into place. On any failure
// every staged file is removed and nothing exists at the target. Returns the vault id.
std::expected<std::string, vault::VaultError> restore_backup_as_new_vault(
    const std::filesystem::path& package, const std::filesystem::path& target);

// The restore both programs offer: refuses a missing package (NotFound) and a destination that
// holds anything (a non-empty file, or a blob folder with entries: AlreadyExists naming it);
// an empty file or blob folder there is replaced. Restores through restore_backup_as_new_vault,
// then opens the result once with the full open sequence (migrations and repairs) and closes it.
// Returns the restored vault's id; a failure of that open leaves the restored files in place.
std::expected<std::string, vault::VaultError> restore_backup(
    const std::filesystem::path& package, const std::filesystem::path& destination);

}  // namespace lorvex::backup
