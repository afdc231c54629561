// Local backup files: see local_backups.h.
#include "infra/backup/local_backups.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "core/base/utf8.h"
#include "infra/backup/backup_package.h"

namespace lorvex::backup {
namespace {

namespace fs = std::filesystem;

// Names, writes and rotates the vault's local backup packages. Both write_local_backup and
// keep_oversized_backup first get the folder from local_backups_dir, then put a package there, and
// only after that succeeds call prune_local_backups. The stem from backup_file_stem ties these
// steps together: it starts the names made here and picks the files that rotation may delete. No
// state is held between calls; the set is read anew from the folder's listing each time.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<fs::path, vault::VaultError> local_backups_dir(const fs::path& vault_path) {
  const fs::path parent = vault_path.parent_path();
  const fs::path folder = (parent.empty() ? fs::path(".") : parent) / "backups";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(vault::VaultError::io(ec, "create " + folder.string()));
  // Checked apart from the creation, so a path that exists but is no folder comes back as
  // not_a_directory.
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(vault::VaultError::io(std::make_error_code(std::errc::not_a_directory),
                                                 folder.string() + " is not a folder"));
  }
  return folder;
}

std::string backup_file_stem(const fs::path& vault_path) {
  const std::string name = vault_path.filename().string();
  if (name.empty() || name == "." || name == "..") return "vault";
  // "a.b.vault" is cut at its last dot to "a.b". In ".vault" the only dot is at index 0, and
  // cutting there would leave nothing, so the whole name is kept.
  const std::size_t dot = name.rfind('.');
  const std::string stem =
      base::utf8_lossy(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
  return stem.empty() ? std::string("vault") : stem;
}

std::string backup_file_name(std::string_view stem, std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string(stem) + "-" + stamp + ".zip";
}

bool is_rotated_backup_name(std::string_view name, std::string_view stem) {
  // 20 is 1 + 8 + 1 + 6 + 4 for dash, date, dash, time and ".zip". The exact length keeps the
  // indexes below in range and shuts out longer stems: for "work" a member has 24 bytes, while
  // "work-old-20260102-030405.zip" has 28.
  if (name.size() != stem.size() + 20 || !name.starts_with(stem)) return false;
  const std::string_view rest = name.substr(stem.size());
  return rest[0] == '-' && all_digits(rest.substr(1, 8)) && rest[9] == '-' &&
         all_digits(rest.substr(10, 6)) && rest.substr(16) == ".zip";
}

void prune_local_backups(const fs::path& folder, std::string_view stem, std::uint64_t keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (is_rotated_backup_name(name, stem)) names.push_back(std::move(name));
  }
  // All names share the stem and have digits of fixed width, so descending byte order is
  // descending time stamp order. File times play no part.
  std::sort(names.begin(), names.end(), std::greater<>());
  // With keep 3 and five names, indexes 3 and 4 are deleted. The min stops a keep above the count
  // from starting past the end, and keep 0 deletes from index 0.
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(keep, names.size()));
       i < names.size(); ++i) {
    // As a file only: a folder of that name stays, and a link goes without its target.
    (void)::unlink((folder / names[i]).c_str());
  }
}

std::expected<LocalBackup, vault::VaultError> write_local_backup(vault::Vault& vault,
                                                                 const fs::path& vault_path,
                                                                 std::uint64_t keep) {
  auto folder = local_backups_dir(vault_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string stem = backup_file_stem(vault_path);
  const fs::path path = *folder / backup_file_name(stem);
  auto bytes = write_backup_snapshot(vault, path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Pruning last means a failed write costs no older backup, and the new package counts towards
  // keep.
  prune_local_backups(*folder, stem, keep);
  return LocalBackup{path, *bytes};
}

std::expected<fs::path, vault::VaultError> keep_oversized_backup(const fs::path& package,
                                                                 const fs::path& vault_path,
                                                                 std::uint64_t keep) {
  auto folder = local_backups_dir(vault_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!package.has_filename()) {
    return std::unexpected(vault::VaultError::io(std::make_error_code(std::errc::invalid_argument),
                                                 "the package has no file name"));
  }
  // The package keeps its own name, so rotation counts it only if that name has the form of this
  // vault's stem.
  const fs::path destination = *folder / package.filename();
  std::error_code ec;
  fs::copy_file(package, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(vault::VaultError::io(ec, "copy to " + destination.string()));
  prune_local_backups(*folder, backup_file_stem(vault_path), keep);
  return destination;
}

}  // namespace lorvex::backup
