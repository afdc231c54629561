// The remembered last vault and the default vault path.
#include "infra/config/vault_paths.h"

#include "core/base/utf8.h"
#include "infra/common/app_home.h"
#include "infra/common/atomic_file.h"
#include "infra/common/file_io.h"
#include "infra/common/ids.h"
#include "infra/config/value_text.h"

namespace lorvex::config {
namespace {

// Expects text that is already trimmed, so a final line break is gone and one found here lies
// inside the path. Reader and writer share this rule.
bool valid_remembered(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.find_first_of("\r\n") == std::string_view::npos;
}

// Both programs read the remembered path, each from its own working folder, so a relative path
// is made absolute against the folder of the program that remembers it. A path that cannot be
// made absolute (the working folder is gone) is kept as given.
std::string absolute_path_text(std::string_view path) {
  std::error_code ec;
  // Normalizing works on the text alone, so the vault need not exist yet. In folder /w,
  // "./a/../b.vault" becomes "/w/b.vault".
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::string(path);
  return base::utf8_lossy(absolute.lexically_normal().string());
}

}  // namespace

std::optional<std::string> read_last_vault() {
  auto home = common::app_home_dir();
  if (!home) return std::nullopt;
  auto file = *home / kLastVaultFileName;
  std::error_code ec;
  // With the error code overload a failed lookup gives false instead of throwing, so a missing
  // file and a folder of that name both end as nothing.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto text = common::read_file(file);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(*text);
  if (!valid_remembered(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::expected<void, VaultPathError> remember_last_vault(std::string_view path) {
  // The path is checked before the home is looked up or created, so a refused path leaves the disk
  // and the earlier remembered vault as they were.
  std::string_view trimmed = trim_unicode_whitespace(path);
  if (!valid_remembered(trimmed))
    return std::unexpected(VaultPathError{VaultPathError::Kind::InvalidInput,
                                          "Vault path must not be empty or contain newline "
                                          "characters"});
  auto home = common::app_home_dir();
  if (!home)
    return std::unexpected(
        VaultPathError{VaultPathError::Kind::NotFound, "HOME directory is not available"});
  std::error_code ec;
  // An empty home has no folder to create; the file name then resolves against the working folder.
  if (!home->empty()) {
    std::filesystem::create_directories(*home, ec);
    if (ec)
      return std::unexpected(VaultPathError{VaultPathError::Kind::Io,
                                            "create " + home->string() + ": " + ec.message()});
  }
  const std::string remembered = absolute_path_text(trimmed);
  // A new UUID in the temporary name keeps two programs that write at the same moment from sharing
  // one temporary file.
  auto written = common::write_file_atomic(*home / kLastVaultFileName, remembered,
                                           ".last_vault.tmp." + common::new_uuid_v4());
  if (!written)
    return std::unexpected(VaultPathError{VaultPathError::Kind::Io, written.error().message});
  return {};
}

std::optional<std::string> default_vault_file() {
  auto home = common::app_home_dir();
  if (!home) return std::nullopt;
  return base::utf8_lossy((*home / kDefaultVaultFileName).string());
}

// An unusable remembered file counts as nothing and falls through to the next source. No step
// checks that the vault itself exists.
std::optional<std::string> default_vault_path(const GlobalConfig& config) {
  if (auto last = read_last_vault()) return last;
  if (config.vault.default_path) return config.vault.default_path;
  return default_vault_file();
}

}  // namespace lorvex::config
