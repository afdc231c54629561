// What interrupted runs leave beside a vault, and the check of the blob files the vault needs.
//
// Leftovers: temporary blob files in the blob store ("<blob id>.tmp-<uuid>", "<blob
// id>.tmp-restore") of a killed import or restore, half-built databases of a killed `vault init`
// (".<name>.init-<uuid>") and the staged database and blob folder of a killed restore
// ("<name>.restore-<uuid>" and its
// ".blobs"). None of them is ever part of a live run while the vault's lock is held by the caller,
// since every run that writes them holds that same lock; compaction removes them.
//
// The blob check reads every blob that a row references and compares its bytes with its name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::maintenance {

std::vector<std::filesystem::path> find_vault_leftovers(const std::filesystem::path& vault_path);
// Only the temporary blob files among them.
std::vector<std::filesystem::path> find_blob_temp_files(const std::filesystem::path& vault_path);

// Removes what find_vault_leftovers lists; returns the bytes freed. Failures are skipped.
std::uint64_t remove_vault_leftovers(const std::filesystem::path& vault_path);
// Removes the temporary blob files only; returns the bytes freed. Failures are skipped.
std::uint64_t remove_blob_temp_files(const std::filesystem::path& vault_path);

struct BlobCheckReport {
  std::uint64_t checked = 0;
  std::vector<std::string> missing;    // referenced, no file
  std::vector<std::string> corrupted;  // the file's bytes do not hash to its name
};

std::expected<BlobCheckReport, vault::VaultError> check_vault_blobs(vault::Vault& vault);

}  // namespace lorvex::maintenance
