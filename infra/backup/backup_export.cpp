// Backup export. Invariants: the snapshot decides which blobs are packed (not the live vault);
// the package is written under "<destination>.tmp-<uuid>" and renamed over the destination only
// when complete; the temporary snapshot folder is removed on every path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "infra/archive/zip_writer.h"
#include "infra/backup/backup_package.h"
#include "infra/backup/backup_staging.h"
#include "infra/blob/blob_store.h"
#include "infra/common/ids.h"
#include "infra/common/unique_fd.h"
#include "infra/maintenance/referenced_blobs.h"
#include "infra/sqlite/connection.h"

namespace lorvex::backup {
namespace fs = std::filesystem;
using archive::ZipMethod;
using archive::ZipWriteError;
using archive::ZipWriter;
namespace {

constexpr std::string_view kStagingMarker = ".backup-";

// Staging folders (".<name>.backup-<uuid>") and partial packages ("<name>.tmp-<uuid>") of
// earlier runs to the same output that were killed before they could clean up.
void remove_backup_leftovers(const fs::path& destination) {
  const fs::path dir = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  const std::string name = destination.filename().string();
  const std::string staging = "." + name + std::string(kStagingMarker);
  const std::string partial = name + ".tmp-";
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    std::error_code ignored;
    if (entry.starts_with(staging)) fs::remove_all(it->path(), ignored);
    if (entry.starts_with(partial)) fs::remove(it->path(), ignored);
  }
}

using vault::VaultError;

using vault::db_error;

VaultError write_error(const ZipWriteError& e) {
  if (e.io) return VaultError::io(e.code, e.message);
  return VaultError::integrity("backup package write failed: " + e.message);
}

struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Copies an open file into the current entry through a fixed buffer.
std::expected<void, VaultError> copy_into(ZipWriter& zip, int fd) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(VaultError::io(std::error_code(errno, std::generic_category())));
    }
    if (n == 0) return {};
    if (auto w = zip.write(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
        !w) {
      return std::unexpected(write_error(w.error()));
    }
  }
}

}  // namespace

std::expected<void, VaultError> write_backup_package(const fs::path& package_path,
                                                     std::string_view vault_id,
                                                     const fs::path& snapshot_path,
                                                     const std::vector<std::string>& blob_ids,
                                                     const fs::path& blob_dir) {
  auto zip = ZipWriter::create(package_path);
  if (!zip) return std::unexpected(write_error(zip.error()));
  nlohmann::json manifest = nlohmann::json::object();
  manifest["format"] = kBackupFormat;
  manifest["vault_id"] = vault_id;
  manifest["version"] = kBackupVersion;
  // Keys come out sorted (std::map); a vault id that is not UTF-8 is written with U+FFFD rather
  // than making the serialiser throw.
  const std::string text = manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto r = zip->start_entry("manifest.json", ZipMethod::Zstd, 15); !r) {
    return std::unexpected(write_error(r.error()));
  }
  if (auto r = zip->write(text); !r) return std::unexpected(write_error(r.error()));

  {
    const int raw = ::open(snapshot_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
      return std::unexpected(VaultError::io(std::error_code(errno, std::generic_category())));
    }
    common::UniqueFd fd(raw);
    if (auto r = zip->start_entry("snapshot.db", ZipMethod::Zstd, 15); !r) {
      return std::unexpected(write_error(r.error()));
    }
    if (auto r = copy_into(*zip, fd.get()); !r) return r;
  }

  for (const std::string& id : blob_ids) {
    auto path = blob::blob_file_path(blob_dir, id);
    if (!path) return std::unexpected(std::move(path.error()));
    const int raw = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
      const std::error_code ec(errno, std::generic_category());
      return std::unexpected(
          VaultError::integrity("blob " + id + " cannot be read for backup: " + ec.message()));
    }
    common::UniqueFd fd(raw);
    if (auto r = zip->start_entry("blobs/" + id + ".blob", ZipMethod::Zstd, 6); !r) {
      return std::unexpected(write_error(r.error()));
    }
    if (auto r = copy_into(*zip, fd.get()); !r) return r;
  }
  if (auto r = zip->finish(); !r) return std::unexpected(write_error(r.error()));
  return {};
}

std::expected<std::uint64_t, VaultError> write_backup_snapshot(vault::Vault& vault,
                                                               const fs::path& destination) {
  // The snapshot is a full copy of the vault's data: it is staged beside the output, in a folder
  // only the user can enter, never in the shared temporary folder. What a killed backup to the
  // same output left there (staging folder, partial package) is removed first.
  const fs::path out_dir =
      destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  {
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) return std::unexpected(VaultError::io(ec));
    remove_backup_leftovers(destination);
  }
  const fs::path staging_dir = out_dir / ("." + destination.filename().string() +
                                          std::string(kStagingMarker) + common::new_uuid_v4());
  fs::path temp_package = destination;
  temp_package += ".tmp-" + common::new_uuid_v4();
  // Should this process be killed, the next start of either program removes both (declared
  // before the staging folder, so dropped after it is removed).
  const BackupStagingRecord record(staging_dir, temp_package);
  TempFolder temp;
  {
    const fs::path& dir = staging_dir;
    if (::mkdir(dir.c_str(), 0700) != 0) {
      return std::unexpected(VaultError::io(std::error_code(errno, std::generic_category())));
    }
    temp.path = dir;
  }
  const fs::path snapshot = temp.path / "snapshot.db";
  std::vector<std::string> blob_ids;
  {
    auto ro = sqlite::Connection::open(
        vault.path(), sqlite::open_flags::kReadOnly | sqlite::open_flags::kNoMutex);
    if (!ro) return std::unexpected(db_error(std::move(ro.error())));
    if (auto r = ro->set_busy_timeout(5000); !r)
      return std::unexpected(db_error(std::move(r.error())));
    const std::string snapshot_text = snapshot.string();
    if (!base::is_valid_utf8(snapshot_text)) {
      return std::unexpected(VaultError::integrity("backup snapshot path is not valid UTF-8"));
    }
    if (auto r = ro->execute("VACUUM INTO ?1", snapshot_text); !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
    auto rw = sqlite::Connection::open(
        snapshot, sqlite::open_flags::kReadWrite | sqlite::open_flags::kNoMutex);
    if (!rw) return std::unexpected(db_error(std::move(rw.error())));
    if (auto r = rw->exec("PRAGMA journal_mode=DELETE;"); !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
  }
  {
    auto snap = sqlite::Connection::open(
        snapshot, sqlite::open_flags::kReadOnly | sqlite::open_flags::kNoMutex);
    if (!snap) return std::unexpected(db_error(std::move(snap.error())));
    auto ids = maintenance::referenced_blob_query(*snap);
    if (!ids) return std::unexpected(std::move(ids.error()));
    blob_ids = std::move(*ids);
  }
  const fs::path blob_dir = blob::blob_store_dir(vault.path());
  {
    // Created private before the writer fills it, so the package is never readable by others.
    common::UniqueFd made(
        ::open(temp_package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!made)
      return std::unexpected(VaultError::io(std::error_code(errno, std::generic_category())));
  }
  auto remove_temp = [&] {
    std::error_code ignored;
    fs::remove(temp_package, ignored);
  };
  if (auto r = write_backup_package(temp_package, vault.vault_id(), snapshot, blob_ids, blob_dir);
      !r) {
    remove_temp();
    return std::unexpected(std::move(r.error()));
  }
  std::error_code ec;
  const std::uint64_t size = fs::file_size(temp_package, ec);
  if (ec) {
    remove_temp();
    return std::unexpected(VaultError::io(ec));
  }
  fs::rename(temp_package, destination, ec);
  if (ec) {
    remove_temp();
    return std::unexpected(VaultError::io(ec));
  }
  return size;
}

}  // namespace lorvex::backup
