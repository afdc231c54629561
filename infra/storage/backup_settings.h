// The backup settings: whether a backup runs when the program exits, the storage profile it
// prefers, how many local backup files of a vault stay, and the upload size limit (shared with
// the storage browser). Three keys of the `backup` table and one of the `storage` table.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "infra/storage/storage_access.h"

namespace lorvex::storage {

inline constexpr std::uint64_t kKeepLocalMax = 99;
inline constexpr std::uint64_t kMaxUploadMibMax = 2048;

struct BackupSettings {
  bool auto_on_exit = false;
  std::string storage_profile;
  std::uint64_t keep_local = 5;
  std::uint64_t max_upload_mb = 200;
  bool operator==(const BackupSettings&) const = default;
};

// The record as the configuration holds it: `keep_local` as stored, the upload limit effective.
BackupSettings backup_settings_of(const config::GlobalConfig& config);

// The record from its JSON object: all four keys, numbers as non-negative integers; the reason
// of a refusal otherwise.
std::expected<BackupSettings, std::string> decode_backup_settings(const nlohmann::json& value);

// Checks the ranges (keep 1 to 99, limit 1 to 2048: InvalidInput), trims the profile id and
// writes the four values into `config`. Answers the record as stored.
StorageResult<BackupSettings> apply_backup_settings(config::GlobalConfig& config,
                                                    BackupSettings settings);

// `keep_local` as the backups use it: 0 counts as 1, above 99 as 99.
std::uint64_t effective_keep_local(std::uint64_t keep_local);

}  // namespace lorvex::storage
