// Which vault the programs open when none is named, and the remembered last vault.
//
// The remembered path is a one-line UTF-8 file "last_vault" in the app home, written through a
// temporary file and a rename, so a reader sees the old or the new path whole. Remembering a
// vault never touches config.toml. Reading never fails: anything unusable counts as "none".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/config/global_config.h"

namespace lorvex::config {

inline constexpr const char* kLastVaultFileName = "last_vault";
inline constexpr const char* kDefaultVaultFileName = "default.vault";

struct VaultPathError {
  enum class Kind { InvalidInput, NotFound, Io };
  Kind kind = Kind::Io;
  std::string message;
};

// The trimmed content of "last_vault" in the app home when it is a file holding valid UTF-8
// that is not empty and has no line break after trimming; nothing otherwise.
std::optional<std::string> read_last_vault();

// Trims the path; an empty path or one with a line break fails with InvalidInput "Vault path
// must not be empty or contain newline characters"; no app home fails with NotFound "HOME
// directory is not available"; otherwise the app home is created and the path written, made
// absolute against the working folder (both programs read it, from any folder).
std::expected<void, VaultPathError> remember_last_vault(std::string_view path);

// "default.vault" in the app home; nothing without an app home.
std::optional<std::string> default_vault_file();

// The remembered vault, else `vault.default_path` when set (unchanged), else default_vault_file.
std::optional<std::string> default_vault_path(const GlobalConfig& config);

}  // namespace lorvex::config
