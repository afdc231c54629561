// Loading config.toml from the app home. There is no cache: every operation that needs a
// setting loads the file afresh and owns the returned record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "infra/config/config_error.h"
#include "infra/config/global_config.h"

namespace lorvex::config {

inline constexpr const char* kConfigFileName = "config.toml";
inline constexpr const char* kConfigBackupFileName = "config.toml.bak";
// The largest config.toml that is read at all. Every command loads the file afresh, and a
// parsed TOML tree takes several times the file's size, so a runaway file is refused with an
// error that names the limit instead of costing that memory on every start.
inline constexpr std::uint64_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// "config.toml" in the app home; nothing when there is no app home.
std::optional<std::filesystem::path> config_file_path();

// No app home: DirectoryUnavailable. A file whose metadata cannot be queried (absent, access
// denied) gives the default record and nothing is created. A file that cannot be read, that is
// larger than kMaxConfigFileBytes, or that is not valid UTF-8, gives Io; a text that does not read
// as a configuration gives TomlDeserialize. Older decision-model names are replaced in the returned
// record (the file is not touched).
std::expected<GlobalConfig, ConfigError> load_global_config();

// The same for an explicit file path.
std::expected<GlobalConfig, ConfigError> load_global_config_file(const std::filesystem::path& file);

// "rerank" becomes "gte-multilingual-reranker-base" and "zaz-1.13-free" becomes "zaz-1.13",
// compared byte for byte; every other text is left as it is.
void replace_legacy_decision_model(std::string& model);

}  // namespace lorvex::config
