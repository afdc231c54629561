// Vault backups: see vault_backups.h.
#include "infra/storage/vault_backups.h"

#include <sys/stat.h>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/backup/backup_package.h"
#include "infra/backup/local_backups.h"
#include "infra/common/ids.h"
#include "infra/storage/backup_settings.h"
#include "infra/storage/storage_browser.h"
#include "infra/storage/storage_profiles.h"

namespace lorvex::storage {
namespace {

namespace fs = std::filesystem;
using Kind = StorageFailure::Kind;

// File names on POSIX systems are plain bytes that need not be valid UTF-8, so the text is for
// showing and may differ from the real path.
std::string path_text(const fs::path& p) { return base::utf8_lossy(p.native()); }

// A new folder in the system's temporary folder, removed with everything in it on destruction.
class StagingFolder {
 public:
  static std::optional<StagingFolder> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    fs::path folder = base / ("lorvex-backup-" + common::new_uuid_v4());
    // `create_directory` answers false without an error when the folder already exists. Taking
    // that as failure keeps the destructor from deleting a folder this object did not make.
    if (!fs::create_directory(folder, ec) || ec) return std::nullopt;
    return StagingFolder(std::move(folder));
  }
  StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from path has no specified content. Clearing it marks the source as owning nothing,
    // so its destructor leaves the folder to the new owner.
    other.path_.clear();
  }
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    if (path_.empty()) return;
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

BackupResult local_result(const fs::path& path, std::uint64_t bytes, bool oversized) {
  return BackupResult{BackupResult::Target::Local, path_text(path), bytes, oversized};
}

}  // namespace

StorageResult<fs::path> checked_backup_path(std::string_view output_path) {
  const std::string_view text = helpers::trim_white_space(output_path);
  const auto invalid = [] { return std::unexpected(StorageFailure::of(Kind::BackupPathInvalid)); };
  if (text.empty()) return invalid();
  fs::path path{std::string(text)};
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // The test for a missing dot must come before `substr`: `npos + 1` wraps to 0, and a file named
  // just "zip" would pass. The last dot counts, so "a.tar.ZIP" is accepted, while ".zip" has no
  // stem and is refused.
  if (name.empty() || name == "." || name == ".." || dot == std::string::npos || dot == 0 ||
      !helpers::ascii_iequals(std::string_view(name).substr(dot + 1), "zip")) {
    return invalid();
  }
  struct stat st {};
  // `lstat` does not follow links, so a symbolic link is refused even when it points to a regular
  // file. A path that does not exist yet passes.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return invalid();
  return path;
}

StorageResult<std::uint64_t> backup_vault_to_file(vault::Vault& vault,
                                                  std::string_view output_path) {
  auto path = checked_backup_path(output_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = backup::write_backup_snapshot(vault, *path);
  if (!bytes) return std::unexpected(StorageFailure::of(std::move(bytes.error())));
  return *bytes;
}

StorageResult<BackupResult> upload_backup(const StorageServices& services, vault::Vault& vault,
                                          const fs::path& vault_path, std::string_view profile_id) {
  auto config = services.load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  const std::uint64_t limit_mib = effective_upload_limit_mib(config->storage.max_upload_mb);
  const std::uint64_t keep = effective_keep_local(config->backup.keep_local);
  // The folder lives until the function returns, so the package is removed on success and on
  // failures alike.
  auto staging = StagingFolder::create();
  if (!staging) return std::unexpected(StorageFailure::of(Kind::Io));
  const fs::path package =
      staging->path() / backup::backup_file_name(backup::backup_file_stem(vault_path));
  auto bytes = backup::write_backup_snapshot(vault, package);
  if (!bytes) return std::unexpected(StorageFailure::of(std::move(bytes.error())));
  // A package of exactly the limit is still uploaded; one byte more keeps it local.
  if (*bytes > limit_mib * kMiB) {
    // The package must leave the staging folder before this return deletes it. The profile is not
    // looked at on this path, and the answer is a local result, not a failure.
    auto kept = backup::keep_oversized_backup(package, vault_path, keep);
    if (!kept) return std::unexpected(StorageFailure::of(std::move(kept.error())));
    return local_result(*kept, *bytes, true);
  }
  auto items =
      upload_local_files(services, profile_id, kBackupKeyPrefix, {package.string()}, limit_mib);
  if (!items) return std::unexpected(std::move(items.error()));
  // Errors of single files are reported inside the items. One file went in, so success means one
  // item with a key.
  if (items->size() != 1 || !items->front().key) {
    StorageFailure failed = StorageFailure::of(Kind::UploadFailed);
    if (!items->empty()) failed.detail = items->front().error.value_or("");
    return std::unexpected(std::move(failed));
  }
  return BackupResult{BackupResult::Target::Storage, *items->front().key, *bytes, false};
}

StorageResult<std::optional<BackupResult>> exit_backup(const StorageServices& services,
                                                       const CurrentVault& current) {
  auto config = services.load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  if (!config->backup.auto_on_exit) return std::optional<BackupResult>();
  const std::optional<OpenVault> open = current();
  if (!open) return std::optional<BackupResult>();
  auto items = list_storage_profiles(services);
  if (!items) return std::unexpected(std::move(items.error()));
  const std::string& preferred = config->backup.storage_profile;
  const StorageProfileItem* chosen = nullptr;
  // `chosen` is kept across the calls, so the first match wins and the order of the calls is the
  // order of preference. If the preferred profile has no usable secret and the default has one,
  // the default is taken. The pointer refers into `items`, which must stay unchanged until the
  // upload.
  const auto pick = [&](auto&& accept) {
    for (const auto& item : *items) {
      if (!chosen && item.has_secret && accept(item)) chosen = &item;
    }
  };
  if (!preferred.empty())
    pick([&](const StorageProfileItem& i) { return i.profile.id == preferred; });
  pick([](const StorageProfileItem& i) { return i.profile.is_default; });
  pick([](const StorageProfileItem&) { return true; });
  if (chosen) {
    auto uploaded = upload_backup(services, *open->vault, open->path, chosen->profile.id);
    // A failed upload is answered as such. The local backup below is written only when no profile
    // has a usable secret.
    if (!uploaded) return std::unexpected(std::move(uploaded.error()));
    return std::optional<BackupResult>(std::move(*uploaded));
  }
  auto written = backup::write_local_backup(*open->vault, open->path,
                                            effective_keep_local(config->backup.keep_local));
  if (!written) return std::unexpected(StorageFailure::of(std::move(written.error())));
  return std::optional<BackupResult>(local_result(written->path, written->bytes, false));
}

}  // namespace lorvex::storage
