// The backup settings: see backup_settings.h.
#include "infra/storage/backup_settings.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"

namespace lorvex::storage {

// Settings travel from the configuration to a record, from JSON to a record, and from a record
// back into the configuration. Decoding checks presence and type only; ranges are enforced when
// the record is applied. Reading out clamps the upload limit but not the local count, which
// effective_keep_local bounds separately, so a stored limit of 5000 is shown as 2048 while a
// stored count of 0 stays 0.
BackupSettings backup_settings_of(const config::GlobalConfig& config) {
  return BackupSettings{config.backup.auto_on_exit, config.backup.storage_profile,
                        config.backup.keep_local,
                        effective_upload_limit_mib(config.storage.max_upload_mb)};
}

std::expected<BackupSettings, std::string> decode_backup_settings(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected("invalid type, expected a settings object");
  const auto field = [&](const char* key) -> const nlohmann::json* {
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  BackupSettings s;
  const auto missing = [](std::string_view key) {
    return "missing field `" + std::string(key) + "`";
  };
  // Returns the refusal reason, or nothing on success; `out` is written only on success.
  const auto count = [&](const char* key, std::uint64_t& out) -> std::optional<std::string> {
    const nlohmann::json* v = field(key);
    if (!v) return missing(key);
    // The JSON library keeps signed and unsigned integers apart, so a non-negative value held as
    // signed is accepted too. Both -1 and 1.5 are refused.
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
      return "invalid type for `" + std::string(key) + "`, expected a non-negative integer";
    }
    out = v->get<std::uint64_t>();
    return std::nullopt;
  };
  const nlohmann::json* auto_on_exit = field("autoOnExit");
  if (!auto_on_exit) return std::unexpected(missing("autoOnExit"));
  if (!auto_on_exit->is_boolean())
    return std::unexpected("invalid type for `autoOnExit`, expected a boolean");
  s.auto_on_exit = auto_on_exit->get<bool>();
  const nlohmann::json* profile = field("storageProfile");
  if (!profile) return std::unexpected(missing("storageProfile"));
  if (!profile->is_string())
    return std::unexpected("invalid type for `storageProfile`, expected a string");
  s.storage_profile = profile->get<std::string>();
  if (auto refused = count("keepLocal", s.keep_local)) return std::unexpected(std::move(*refused));
  if (auto refused = count("maxUploadMb", s.max_upload_mb))
    return std::unexpected(std::move(*refused));
  return s;
}

StorageResult<BackupSettings> apply_backup_settings(config::GlobalConfig& config,
                                                    BackupSettings settings) {
  // Tested before the first write, so a refused record leaves the configuration untouched. Values
  // are not clamped here: a count of 0 or 100 is an error.
  if (settings.keep_local < 1 || settings.keep_local > kKeepLocalMax ||
      settings.max_upload_mb < 1 || settings.max_upload_mb > kMaxUploadMibMax) {
    return std::unexpected(StorageFailure::of(StorageFailure::Kind::InvalidInput));
  }
  // Trimmed in the record itself, so the returned value matches what is stored.
  settings.storage_profile = std::string(helpers::trim_white_space(settings.storage_profile));
  config.backup.auto_on_exit = settings.auto_on_exit;
  config.backup.storage_profile = settings.storage_profile;
  config.backup.keep_local = settings.keep_local;
  config.storage.max_upload_mb = settings.max_upload_mb;
  return settings;
}

std::uint64_t effective_keep_local(std::uint64_t keep_local) {
  return std::clamp<std::uint64_t>(keep_local, 1, kKeepLocalMax);
}

}  // namespace lorvex::storage
