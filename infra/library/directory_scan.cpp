// The directory scan. Invariants: the connection mutex is held only inside store_scanned_batch
// (a whole batch, or one file in the fallback); file reads run without it; blob files written
// for a batch stay covered by the shared `blob_lock` until the batch's rows are committed or
// rolled back.
#include "infra/library/directory_scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/base/utf8.h"
#include "core/text/normalize.h"
#include "infra/blob/blob_store.h"
#include "infra/common/file_io.h"
#include "infra/common/unique_fd.h"
#include "infra/library/document_reads.h"
#include "infra/library/parse_dispatch.h"
#include "infra/sqlite/transaction.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::library {
namespace fs = std::filesystem;
namespace {

using vault::ImportFailureCode;
using vault::VaultError;

VaultError op(const char* code, const char* diagnostic) {
  return VaultError::invalid_operation(code, diagnostic);
}

std::string display(const fs::path& p) { return base::utf8_lossy(p.string()); }

ScanItem code_item(std::string path, ImportFailureCode code) {
  ScanItem item;
  item.path = std::move(path);
  item.failure_code = code;
  return item;
}

// The code of a path whose metadata cannot be read: one that is not there (a mistyped path, a
// file removed meanwhile) says so, rather than reading as a file that may be locked or refused.
ImportFailureCode unreadable_code(const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
    return ImportFailureCode::SOURCE_NOT_FOUND;
  }
  return ImportFailureCode::SOURCE_READ_FAILED;
}

ScanItem failure_item(std::string path, const VaultError& error) {
  auto failure = vault::import_failure_code(error);
  ScanItem item;
  item.path = std::move(path);
  item.failure_code = failure.code;
  item.failure_message = std::move(failure.message);
  return item;
}

// Whole components: "/a/b" starts with "/a" but not with "/a/b2"'s prefix "/a/b".
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == prefix.end()) break;  // trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// The entries of a folder, or the errno of opening it. Entries that cannot be read are left out.
std::expected<std::vector<fs::path>, int> list_folder(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(errno);
  std::vector<fs::path> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(dir / name);
  }
  ::closedir(d);
  return out;
}

VaultError io_errno(int err) {
  return VaultError::io(std::error_code(err, std::generic_category()));
}

// Opens the path itself, never a link's target (a link is refused as unverified). O_NONBLOCK
// keeps a FIFO from blocking the open; such files are refused right after.
std::expected<int, VaultError> open_no_follow(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP)
      return std::unexpected(VaultError::invalid_operation("SOURCE_LINK_UNVERIFIED"));
    return std::unexpected(io_errno(err));
  }
  return fd;
}

bool same_time(const struct stat& st, std::int64_t sec, std::int64_t nsec) {
  return st.st_mtim.tv_sec == sec && st.st_mtim.tv_nsec == nsec;
}

class Scan {
 public:
  Scan(vault::Vault& vault, const fs::path& protected_dir)
      : vault_(vault), protected_(protected_dir) {}

  // One file: format, read, database check, then into the pending batch.
  void take_file(const fs::path& path, std::string item_path, const FileMetadata& meta) {
    const std::string name = path.filename().string();
    if (!base::is_valid_utf8(name)) {
      // A document whose name is not valid UTF-8 cannot be stored under its path; it is named
      // as a failure rather than passed over as if it were of an unsupported type.
      ScanItem item;
      item.path = std::move(item_path);
      if (document_format_for_path(name)) {
        item.failure_code = ImportFailureCode::SOURCE_PATH_INVALID;
      } else {
        item.unsupported = true;
      }
      results_.push_back(std::move(item));
      return;
    }
    if (!document_format_for_path(name)) {
      ScanItem item;
      item.path = std::move(item_path);
      item.unsupported = true;
      results_.push_back(std::move(item));
      return;
    }
    auto read = read_source_file(path, meta);
    if (!read) {
      results_.push_back(failure_item(std::move(item_path), read.error()));
      return;
    }
    static constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
    if (read->bytes.size() >= 16 &&
        std::equal(kSqliteMagic.begin(), kSqliteMagic.end(), read->bytes.begin())) {
      results_.push_back(code_item(std::move(item_path), ImportFailureCode::PROTECTED_SOURCE));
      return;
    }
    ScanItem item;
    item.path = item_path;
    results_.push_back(std::move(item));
    pending_bytes_ += read->bytes.size();
    pending_.push_back(ScannedFile{path, std::move(item_path), std::move(read->bytes),
                                   std::move(read->mtime), results_.size() - 1});
    if (pending_.size() >= kScanBatchFiles || pending_bytes_ >= kScanBatchBytes) flush();
  }

  void flush() {
    if (!pending_.empty()) store_scanned_batch(vault_, pending_, results_);
    pending_.clear();
    pending_bytes_ = 0;
  }

  std::expected<void, VaultError> scan_root(const fs::path& root, bool recursive) {
    auto meta = file_metadata_no_follow(root);
    if (!meta) {
      results_.push_back(code_item(display(root), unreadable_code(meta.error())));
      return {};
    }
    if (meta->is_link) return std::unexpected(op("SCAN_LINK_BLOCKED", "linked scan root rejected"));
    std::error_code ec;
    const fs::path canonical = fs::canonical(root, ec);
    if (ec) return std::unexpected(VaultError::io(ec));
    if (starts_with_components(canonical, protected_) ||
        starts_with_components(protected_, canonical)) {
      return std::unexpected(
          op("SCAN_PROTECTED_DIRECTORY", "scan directory intersects protected vault directory"));
    }
    struct stat followed;
    if (::stat(canonical.c_str(), &followed) != 0 ||
        (!S_ISREG(followed.st_mode) && !S_ISDIR(followed.st_mode))) {
      return std::unexpected(
          op("SCAN_PROTECTED_DIRECTORY", "scan path is not a valid directory or file"));
    }
    if (S_ISREG(followed.st_mode)) {
      take_file(canonical, display(canonical), *meta);
      return {};
    }
    std::vector<fs::path> stack{canonical};
    while (!stack.empty()) {
      const fs::path dir = std::move(stack.back());
      stack.pop_back();
      auto entries = list_folder(dir);
      if (!entries) {
        results_.push_back(code_item(display(dir), ImportFailureCode::SOURCE_READ_FAILED));
        continue;
      }
      std::sort(entries->begin(), entries->end());
      for (const fs::path& entry : *entries) {
        auto m = file_metadata_no_follow(entry);
        if (!m) {
          results_.push_back(code_item(display(entry), unreadable_code(m.error())));
        } else if (m->is_link) {
          results_.push_back(code_item(display(entry), ImportFailureCode::SOURCE_LINK_UNVERIFIED));
        } else if (m->is_directory) {
          if (recursive) stack.push_back(entry);
        } else {
          take_file(entry, display(entry), *m);
        }
      }
    }
    return {};
  }

  std::vector<ScanItem> take_results() { return std::move(results_); }

 private:
  vault::Vault& vault_;
  fs::path protected_;
  std::vector<ScanItem> results_;
  std::vector<ScannedFile> pending_;
  std::uint64_t pending_bytes_ = 0;
};

}  // namespace

std::expected<FileMetadata, std::error_code> file_metadata_no_follow(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  FileMetadata m;
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.mtime_sec = st.st_mtim.tv_sec;
  m.mtime_nsec = st.st_mtim.tv_nsec;
  m.is_link = S_ISLNK(st.st_mode);
  m.is_directory = S_ISDIR(st.st_mode);
  m.is_regular = S_ISREG(st.st_mode);
  return m;
}

std::expected<SourceFileRead, VaultError> read_source_file(const fs::path& path,
                                                           const FileMetadata& expected) {
  const VaultError unverified = VaultError::invalid_operation("SOURCE_LINK_UNVERIFIED");
  const VaultError changed = VaultError::invalid_operation("SOURCE_CHANGED");
  auto first = open_no_follow(path);
  if (!first) return std::unexpected(std::move(first.error()));
  common::UniqueFd fd(*first);
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(io_errno(errno));
  // Only regular files are read: a device or FIFO could block or never end.
  if (!S_ISREG(opened.st_mode) || expected.is_link ||
      static_cast<std::uint64_t>(opened.st_size) != expected.size ||
      !same_time(opened, expected.mtime_sec, expected.mtime_nsec)) {
    return std::unexpected(unverified);
  }
  if (static_cast<std::uint64_t>(opened.st_size) > kScanFileLimit) {
    return std::unexpected(VaultError::invalid_operation("SOURCE_TOO_LARGE"));
  }
  auto identity = file_identity(fd.get());
  if (!identity) return std::unexpected(std::move(identity.error()));

  SourceFileRead out;
  auto bytes = common::read_fd_bytes(fd.get(), kScanFileLimit);
  if (!bytes) {
    if (bytes.error().too_large()) {
      return std::unexpected(VaultError::invalid_operation("SOURCE_TOO_LARGE"));
    }
    return std::unexpected(io_errno(bytes.error().error_number));
  }
  out.bytes = std::move(*bytes);

  auto second = open_no_follow(path);
  if (!second) {
    if (second.error().is_operation("SOURCE_LINK_UNVERIFIED")) return std::unexpected(changed);
    return std::unexpected(std::move(second.error()));
  }
  common::UniqueFd fd2(*second);
  auto again = file_identity(fd2.get());
  if (!again) return std::unexpected(std::move(again.error()));
  if (!(*again == *identity)) return std::unexpected(changed);
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0) return std::unexpected(io_errno(errno));
  if (S_ISLNK(now.st_mode) || now.st_size != opened.st_size ||
      !same_time(now, opened.st_mtim.tv_sec, opened.st_mtim.tv_nsec) ||
      out.bytes.size() != static_cast<std::size_t>(opened.st_size)) {
    return std::unexpected(changed);
  }
  out.size = static_cast<std::uint64_t>(opened.st_size);
  const auto secs = opened.st_mtim.tv_sec;
  out.mtime = secs < 0 ? "0.0" : fmt::format("{}.{}", secs, opened.st_mtim.tv_nsec);
  return out;
}

std::expected<FileIdentity, VaultError> file_identity(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(VaultError::io(std::error_code(errno, std::generic_category())));
  }
  if (st.st_nlink != 1 || S_ISLNK(st.st_mode)) {
    return std::unexpected(VaultError::invalid_operation("SOURCE_LINK_UNVERIFIED"));
  }
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void store_scanned_batch(vault::Vault& vault, std::vector<ScannedFile>& batch,
                         std::vector<ScanItem>& results) {
  auto fill = [&](const ScannedFile& file, const RegisteredSource& r) {
    ScanItem& item = results[file.item_index];
    item = ScanItem{};
    item.path = file.item_path;
    item.source_id = r.source_id;
    item.document_id = r.document_id;
  };
  {
    std::shared_lock blob_guard(vault.blob_lock());
    // The blob files of content the vault does not hold yet are written first, on all cores and
    // without the connection mutex; the registration below then finds each one present. Content
    // that already has a source is never written again (its original may have been released on
    // purpose), and a released orphan that gets registered afresh writes its blob itself. A
    // failure here is left for the registration to meet and report. The shared `blob_lock`
    // covers the files until the commit.
    std::vector<std::string> hashes(batch.size());
    tbb::parallel_for(std::size_t{0}, batch.size(),
                      [&](std::size_t i) { hashes[i] = text::blake3_hex(batch[i].bytes); });
    std::vector<char> known(batch.size(), 0);
    {
      auto db = vault.lock_db();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        auto n =
            db->query_int64("SELECT EXISTS(SELECT 1 FROM source WHERE source_hash=?1)", hashes[i]);
        known[i] = n && *n != 0;  // on an error the blob is written, as before
      }
    }
    // Each file is flushed as it is written; the folders are flushed once per batch, before
    // the commit that names their blobs.
    tbb::parallel_for(std::size_t{0}, batch.size(), [&](std::size_t i) {
      if (!known[i]) {
        (void)blob::put_blob(vault.path(), batch[i].bytes, blob::BlobFolderSync::Deferred);
      }
    });
    std::vector<std::string> written;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!known[i]) written.push_back(hashes[i]);
    }
    blob::sync_blob_folders(vault.path(), written);
    auto db = vault.lock_db();
    auto whole = vault::immediate_transaction(
        db.conn(), [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
          for (const ScannedFile& file : batch) {
            auto r =
                import_scanned_file(vault, conn, file.path.string(), file.bytes, file.mtime, true);
            if (!r) return std::unexpected(std::move(r.error()));
            fill(file, *r);
          }
          return {};
        });
    if (whole) return;
  }
  // The batch failed as a whole: store its files one by one, so only the bad ones fail.
  for (const ScannedFile& file : batch) {
    std::expected<RegisteredSource, VaultError> r;
    {
      std::shared_lock blob_guard(vault.blob_lock());
      auto db = vault.lock_db();
      r = vault::immediate_transaction(db.conn(), [&](sqlite::Connection& conn) {
        return import_scanned_file(vault, conn, file.path.string(), file.bytes, file.mtime, true);
      });
    }
    if (r) {
      invalidate_document_cache(vault, r->document_id);
      fill(file, *r);
    } else {
      results[file.item_index] = failure_item(file.item_path, r.error());
    }
  }
}

std::expected<std::vector<ScanItem>, VaultError> scan_directories(
    vault::Vault& vault, const std::vector<fs::path>& paths, bool recursive) {
  if (paths.empty()) {
    return std::unexpected(op("SCAN_DIRECTORY_REQUIRED", "at least one directory required"));
  }
  const fs::path vault_path = fs::absolute(vault.path());
  if (!vault_path.has_relative_path()) {
    return std::unexpected(op("VAULT_PARENT_MISSING", "vault path has no parent"));
  }
  std::error_code ec;
  const fs::path protected_dir = fs::canonical(vault_path.parent_path(), ec);
  if (ec) return std::unexpected(VaultError::io(ec));

  Scan scan(vault, protected_dir);
  for (const fs::path& root : paths) {
    if (auto r = scan.scan_root(root, recursive); !r) return std::unexpected(std::move(r.error()));
  }
  scan.flush();
  invalidate_all_document_caches(vault);
  return scan.take_results();
}

}  // namespace lorvex::library
