// The two installation routes. Invariants: nothing is moved into the shared folder before the
// archive's digest, the staged manifest's digest and every staged file's size and digest were
// checked; the stamp is written last, so an interrupted installation never counts as installed;
// the staging folder and the archive are removed whenever a check fails.
#include "infra/engine_package/package_install.h"

#include <limits>
#include <system_error>

#include "core/base/sha256.h"
#include "core/url/url.h"
#include "infra/catalog/installed_stamp.h"
#include "infra/common/file_io.h"
#include "infra/download/file_checks.h"
#include "infra/download/file_download.h"
#include "infra/download/small_file.h"
#include "infra/engine/engine_dirs.h"
#include "infra/engine_package/archive_extract.h"
#include "infra/engine_package/engine_manifest.h"
#include "infra/engine_package/package_removal.h"

namespace lorvex::engine_package {
namespace {

namespace fs = std::filesystem;
using catalog::EngineError;
using download::DownloadProgress;
using download::ProgressStage;

using catalog::integrity_failure;
EngineError storage() { return catalog::engine_error(catalog::kRagModelStorageFailed); }

// An empty callback is allowed and means that nobody listens; calling it unchecked would throw.
void report(const download::ProgressCallback& progress, const DownloadProgress& p) {
  if (progress) progress(p);
}

// Errors are dropped on purpose, since this is cleanup and must not replace the result the caller
// is about to return. A path that does not exist is no error for remove_all.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The last segment of the archive address's path, "package.zip" when it is empty.
std::string archive_file_name(const url::Url& address) {
  // A path of "/pkgs/llama-b100.zip" gives "llama-b100.zip"; one that ends in a slash leaves an
  // empty segment and falls back to the fixed name.
  const std::string& path = address.path;
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "package.zip" : name;
}

// Gives the most bytes an archive may unpack to. The half is rounded up: a total of 5 gives 3 and
// a limit of 8, a total of 10 gives a limit of 15.
std::uint64_t limit_for(std::uint64_t total) {
  // One and a half times the installed size, saturating.
  const std::uint64_t half = total / 2 + (total % 2);
  // Comparing with the maximum minus the half keeps the test itself from overflowing; a wrapped
  // sum would turn a huge total into a tiny limit.
  return total > std::numeric_limits<std::uint64_t>::max() - half
             ? std::numeric_limits<std::uint64_t>::max()
             : total + half;
}

// Records the catalogue's version and manifest digest with the name and size of each listed file.
// Both routes call it as their last step, and its result becomes theirs, so a stamp that cannot be
// written fails the installation.
std::expected<void, EngineError> write_stamp(const fs::path& folder,
                                             catalog::EnginePackageKind kind,
                                             const catalog::PackageTrust& entry,
                                             const EngineManifest& manifest) {
  catalog::InstalledStamp stamp;
  stamp.version = entry.version;
  stamp.manifest_sha256 = entry.manifest_sha256;
  for (const auto& f : manifest.files) stamp.files.push_back({f.name, f.size});
  return catalog::write_installed_stamp(folder, kind, stamp);
}

// Needs archive_url, archive_bytes and archive_sha256 to be set, as they are dereferenced without
// a test; install_engine_package_entry picks this route only when all three are present.
std::expected<void, EngineError> install_from_archive(const catalog::PackageTrust& entry,
                                                      catalog::EnginePackageKind kind,
                                                      const fs::path& folder,
                                                      const std::atomic<bool>& cancel,
                                                      const download::ProgressCallback& progress,
                                                      const InstallOptions& options) {
  auto agent = options.agent_for(*entry.archive_url);
  if (!agent) return std::unexpected(agent.error());
  // The archive is described like a listed file, so the downloader gets the size and digest it has
  // to hold the archive to.
  const onnx::ManifestFile archive_entry{archive_file_name(agent->url), *entry.archive_bytes,
                                         *entry.archive_sha256};
  // The name comes from an address and is about to be joined to the shared folder, so it must be a
  // plain file name before anything is written.
  if (!onnx::is_safe_file_name(archive_entry.name)) return std::unexpected(integrity_failure());
  if (auto fetched = download::download_file_from_url(*agent->agent, agent->url, archive_entry,
                                                      folder, cancel, progress, options.timeouts);
      !fetched) {
    return fetched;
  }
  const fs::path archive = folder / archive_entry.name;
  const fs::path staging = folder / (".staging_" + entry.id);
  // A run that stopped early can leave its staging folder behind; clearing it keeps old files from
  // being taken for the content of this archive.
  remove_quietly(staging);
  // For failures of the content checks after extraction. The archive goes as well, so that the
  // next attempt does not start from bytes already found wrong.
  auto failed_check = [&]() -> std::unexpected<EngineError> {
    remove_quietly(staging);
    remove_quietly(archive);
    return std::unexpected(integrity_failure());
  };

  if (auto extracted = extract_archive(archive, staging, limit_for(entry.total_bytes), cancel,
                                       progress, entry.id);
      !extracted) {
    return std::unexpected(map_extract_error(extracted.error()));
  }
  auto manifest_bytes = common::read_file(staging / "manifest.json");
  // This digest ties the staged content to the catalogue: the size and digest of each file are
  // taken from the manifest, so it has to be proven before it is parsed. An unreadable manifest
  // takes the same way out.
  if (!manifest_bytes || base::sha256_hex(*manifest_bytes) != entry.manifest_sha256) {
    return failed_check();
  }
  auto manifest = parse_engine_manifest(*manifest_bytes, entry);
  if (!manifest) return failed_check();
  // Checking is a loop of its own, finished before the first move. Merged with the next loop, a
  // bad last file would be found when the earlier ones had already replaced those in the shared
  // folder.
  for (const auto& file : manifest->files) {
    if (cancel.load()) return std::unexpected(download::download_cancelled());
    if (download::file_matches(staging / file.name, file.size, file.sha256) !=
        download::FileMatch::matching) {
      return failed_check();
    }
  }
  // Cancellation is not looked at from here on, so a request to cancel cannot stop the moves
  // halfway.
  for (const auto& file : manifest->files) {
    const fs::path target = folder / file.name;
    std::error_code ec;
    // The result of the removal is ignored; whether the file could be put in place is decided by
    // the rename below.
    fs::remove(target, ec);
    if (!download::rename_path(staging / file.name, target)) return std::unexpected(storage());
  }
  (void)download::rename_path(staging / "manifest.json", folder / "manifest.json");
  remove_quietly(staging);
  remove_quietly(archive);
  return write_stamp(folder, kind, entry, *manifest);
}

std::expected<void, EngineError> install_file_by_file(const catalog::PackageTrust& entry,
                                                      catalog::EnginePackageKind kind,
                                                      const fs::path& folder,
                                                      const std::atomic<bool>& cancel,
                                                      const download::ProgressCallback& progress,
                                                      const InstallOptions& options) {
  // The manifest's address is built from the base address and goes through the agent factory; the
  // agent obtained for it then serves the listed files too.
  auto manifest_url = download::package_file_url(entry.base_url, "manifest.json");
  if (!manifest_url) return std::unexpected(manifest_url.error());
  auto agent = options.agent_for(manifest_url->serialize());
  if (!agent) return std::unexpected(agent.error());
  auto bytes = download::fetch_small_file(*agent->agent, *manifest_url, download::kManifestCapBytes,
                                          cancel, options.timeouts);
  if (!bytes) return std::unexpected(bytes.error());
  // Checked on the raw bytes before parsing, so no file name from an unexpected manifest is used
  // for a download or a path.
  if (base::sha256_hex(*bytes) != entry.manifest_sha256)
    return std::unexpected(integrity_failure());
  auto manifest = parse_engine_manifest(*bytes, entry);
  if (!manifest) return std::unexpected(manifest.error());

  // Bytes of the listed files already dealt with, whether downloaded now or found in place.
  std::uint64_t handled = 0;
  for (const auto& file : manifest->files) {
    // A file that already has the listed size and digest is kept, so a repeated installation
    // fetches just what is missing or different.
    if (download::file_matches(folder / file.name, file.size, file.sha256) !=
        download::FileMatch::matching) {
      // The downloader counts within one file, while the caller wants the whole package. With
      // 70000 bytes handled and 4 done of the current file, the record says 70004 of the package
      // total; its other fields stay those of the file.
      auto relay = [&](const DownloadProgress& p) {
        DownloadProgress scaled = p;
        scaled.done = p.done + handled;
        scaled.total = entry.total_bytes;
        report(progress, scaled);
      };
      if (auto fetched = download::download_model_file(*agent->agent, entry.base_url, file, folder,
                                                       cancel, relay, options.timeouts);
          !fetched) {
        return fetched;
      }
    }
    // Outside the condition, so that skipped files count too; otherwise progress would fall short
    // of the total after a partial reinstall.
    handled += file.size;
  }
  return write_stamp(folder, kind, entry, *manifest);
}

}  // namespace

EnginePackageInfo engine_package_info(catalog::EnginePackageKind kind) {
  EnginePackageInfo info;
  info.kind = kind;
  // Set before the catalogue is read, so the answer stands even when there is no entry and the
  // sizes stay 0.
  info.installed = engine_package_installed(kind);
  auto entry = catalog::load_engine_catalog(kind);
  // The outer test catches a catalogue that failed to load, the inner one a catalogue without an
  // entry for the kind.
  if (!entry || !*entry) return info;
  const catalog::PackageTrust& e = **entry;
  info.version = e.version;
  info.installed_bytes = e.total_bytes;
  info.download_bytes = e.archive_url && e.archive_bytes ? *e.archive_bytes : e.total_bytes;
  return info;
}

bool engine_package_installed(catalog::EnginePackageKind kind) {
  return engine::installed_engine_dir(kind).has_value();
}

std::expected<void, EngineError> install_engine_package_entry(
    const catalog::PackageTrust& entry, catalog::EnginePackageKind kind, const fs::path& folder,
    const std::atomic<bool>& cancel, const download::ProgressCallback& progress,
    const InstallOptions& options) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(storage());
  // When a sibling cannot be removed, the installation ends here, before any download, rather than
  // put two variants into one folder.
  if (auto removed = remove_sibling_engine_variants(kind); !removed) return removed;
  // An archive needs its address, digest and size together; with one of them absent the package is
  // installed file by file.
  const bool has_archive = entry.archive_url && entry.archive_sha256 && entry.archive_bytes;
  auto installed = has_archive
                       ? install_from_archive(entry, kind, folder, cancel, progress, options)
                       : install_file_by_file(entry, kind, folder, cancel, progress, options);
  if (!installed) return installed;
  // Sent after the route has returned success, and so after the stamp was written.
  report(progress, download::make_progress(entry.id, entry.total_bytes, entry.total_bytes,
                                           ProgressStage::finished));
  return {};
}

std::expected<void, EngineError> install_engine_package(
    catalog::EnginePackageKind kind, const std::atomic<bool>& cancel,
    const download::ProgressCallback& progress) {
  auto entry = catalog::load_engine_catalog(kind);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::unexpected(catalog::engine_error(kRagEngineUnavailable));
  // Rests on the numeric order of EnginePackageKind: values from 2 up go to the llama folder.
  // Reordering the enumerators or inserting one among the first would send packages to the wrong
  // folder.
  const bool llama = static_cast<int>(kind) >= 2;
  auto folder = engine::engine_dir(llama);
  if (!folder) return std::unexpected(catalog::engine_error(catalog::kRagHomeUnavailable));
  // An installed package ends with the same finished record as a fresh installation, so a caller
  // waiting for it needs no special case. The catalogue and the folder are looked up first, and
  // their errors win.
  if (engine_package_installed(kind)) {
    report(progress, download::make_progress((*entry)->id, (*entry)->total_bytes,
                                             (*entry)->total_bytes, ProgressStage::finished));
    return {};
  }
  return install_engine_package_entry(**entry, kind, *folder, cancel, progress);
}

}  // namespace lorvex::engine_package
