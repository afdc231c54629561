// Backup import and the whole restore. Invariants: only "snapshot.db" and well-formed blob
// names are ever turned into paths, and those paths are built from the destination alone, so no
// entry name can reach outside it; a blob takes its final name only after its bytes hashed to
// its id; sizes are checked against the declared sizes before anything is created and against
// the bytes that actually arrive while copying.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "core/base/utf8.h"
#include "infra/backup/backup_package.h"
#include "infra/backup/zip_reader.h"
#include "infra/blob/blob_store.h"
#include "infra/common/atomic_file.h"
#include "infra/common/file_io.h"
#include "infra/common/ids.h"
#include "infra/common/unique_fd.h"
#include "infra/maintenance/leftovers.h"
#include "infra/maintenance/open_vault.h"
#include "infra/maintenance/referenced_blobs.h"
#include "infra/sqlite/connection.h"
#include "infra/vault/database.h"
#include "infra/vault/vault_lock.h"

namespace lorvex::backup {
namespace fs = std::filesystem;
namespace {

using vault::VaultError;

VaultError invalid(std::string_view reason) {
  return VaultError::integrity("invalid backup package: " + std::string(reason));
}

VaultError errno_error(int err) {
  return VaultError::io(std::error_code(err, std::generic_category()));
}

// Reader failures: broken structure is the package's fault, I/O and data checks are I/O errors.
VaultError open_error(const ZipReadError& e) {
  if (e.io) return VaultError::io(e.code, e.message);
  return invalid(e.message);
}
// A reader error may carry no code, and a zero std::error_code reads as success, so io_error
// stands in for it.
VaultError data_error(const ZipReadError& e) {
  if (e.damaged) return invalid(e.message);  // sizes or checksums that lie: a bad package
  return VaultError::io(e.code ? e.code : std::make_error_code(std::errc::io_error), e.message);
}

// Copies the entry into `fd` until its end or until more than `limit` bytes arrived; returns the
// byte count (limit + 1 means "too large").
std::expected<std::uint64_t, VaultError> copy_entry(ZipEntryReader& entry, int fd,
                                                    std::uint64_t limit) {
  std::vector<std::uint8_t> buf(8192);
  std::uint64_t total = 0;
  for (;;) {
    // The last request is cut so that total can reach limit + 1 but never pass it. With a limit of
    // 10, the first request is for 11 bytes; if all 11 arrive, the next request is 0 and 11 is
    // returned, which the caller sees as over the limit. The limit must be below UINT64_MAX, or
    // the addition would wrap.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit + 1 - total));
    if (want == 0) return total;
    auto n = entry.read(std::span<std::uint8_t>(buf.data(), want));
    if (!n) return std::unexpected(data_error(n.error()));
    if (*n == 0) return total;
    if (auto w = common::write_all(fd, std::span(buf.data(), *n)); !w) {
      return std::unexpected(errno_error(w.error().value()));
    }
    total += *n;
  }
}

// Testing b against the room left above a avoids the wrap itself. A wrapped sum would look small
// and slip under the limit on the expanded total.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

std::expected<std::string, VaultError> read_manifest(const ZipReader& zip) {
  auto index = zip.locate("manifest.json");
  if (!index) return std::unexpected(invalid("manifest is missing"));
  auto entry = zip.open_entry(*index);
  if (!entry) return std::unexpected(invalid("manifest is missing"));
  // The declared size is refused before any byte is read; the loop below then applies the same
  // limit to the bytes that really arrive.
  if (entry->info().uncompressed_size > kManifestLimit) {
    return std::unexpected(invalid("manifest is too large"));
  }
  std::string text;
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    auto n = entry->read(buf);
    if (!n) return std::unexpected(data_error(n.error()));
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Tested after the append, so text can pass the limit by at most one 8192-byte buffer before
    // the package is refused.
    if (text.size() > kManifestLimit) return std::unexpected(invalid("manifest is too large"));
  }
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(VaultError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                          "manifest is not valid UTF-8"));
  }
  return text;
}

std::expected<std::string, VaultError> check_manifest(const std::string& text) {
  // With exceptions off, a syntax error yields a discarded value instead of a throw, so it has to
  // be tested before any other use of m.
  const nlohmann::json m = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (m.is_discarded()) return std::unexpected(invalid("manifest is not valid JSON"));
  if (!m.is_object()) return std::unexpected(invalid("unsupported format"));
  auto format = m.find("format");
  if (format == m.end() || !format->is_string() ||
      format->get_ref<const std::string&>() != kBackupFormat) {
    return std::unexpected(invalid("unsupported format"));
  }
  auto version = m.find("version");
  // The parser stores non-negative integers as unsigned, so -1, 2.0 and "2" all stop here and the
  // conversion below is exact. Of the numbers that pass, 1 and 2 are accepted, 3 is reported as
  // coming from a newer application and 0 as an unsupported format.
  if (version == m.end() || !version->is_number_unsigned()) {
    return std::unexpected(invalid("unsupported format"));
  }
  const std::uint64_t v = version->get<std::uint64_t>();
  if (v > static_cast<std::uint64_t>(kBackupVersion)) {
    return std::unexpected(invalid("created by a newer version of the application"));
  }
  if (v == 0) return std::unexpected(invalid("unsupported format"));
  auto id = m.find("vault_id");
  if (id == m.end() || !id->is_string()) return std::unexpected(invalid("vault id is missing"));
  // Only the type is checked here. restore_backup_as_new_vault later compares the text with the id
  // stored in the snapshot.
  return id->get<std::string>();
}

// One blob entry: written to "<id>.tmp-restore", verified, renamed into place. The temporary
// file never survives a failure of this step.
std::expected<std::uint64_t, VaultError> restore_blob(ZipEntryReader& entry,
                                                      const fs::path& blob_dir,
                                                      std::string_view id) {
  auto path = blob::blob_file_path(blob_dir, id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (entry.info().uncompressed_size > kBlobEntryLimit) {
    return std::unexpected(invalid("blob is too large"));
  }
  std::error_code ec;
  // The folders are made on demand, so a package without blobs creates no blob folder at all;
  // restore_backup_as_new_vault allows for that before its rename.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(VaultError::io(ec));
  common::AtomicWriteOptions options;
  options.temp_name = std::string(id) + ".tmp-restore";
  // Dropping the writer on any early return below removes the temporary file.
  auto writer = common::AtomicFileWriter::create(*path, options);
  if (!writer) return std::unexpected(VaultError::io(writer.error().code));
  auto copied = copy_entry(entry, writer->fd(), kBlobEntryLimit);
  if (!copied) return std::unexpected(std::move(copied.error()));
  // copy_entry reports an oversized entry through its count, not as an error, so this test must
  // come before the file is synced and committed.
  if (*copied > kBlobEntryLimit) return std::unexpected(invalid("blob is too large"));
  if (auto f = writer->sync(); !f) return std::unexpected(VaultError::io(f.error().code));
  // The hash is taken from the file as written, through a second descriptor, not from the bytes in
  // memory. hash_file_blake3 takes over this descriptor and closes it, so it must not be closed
  // here.
  const int check = ::open(writer->temp_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (check < 0) return std::unexpected(errno_error(errno));
  auto digest = hash_file_blake3(check);
  if (!digest) return std::unexpected(VaultError::io(digest.error()));
  // The comparison is by text, so the name in the archive must spell the digest exactly as to_hex
  // does.
  if (*digest != id) return std::unexpected(invalid("blob content does not match its id"));
  if (auto c = writer->commit(); !c) return std::unexpected(VaultError::io(c.error().code));
  return *copied;
}

}  // namespace

std::optional<std::string_view> blob_id_from_entry_name(std::string_view name) {
  // 75 is 6 for "blobs/", 64 for the digits and 5 for ".blob", which is why the id is cut at
  // offset 6. The result is a view into name and must not outlive it.
  if (name.size() != 75 || !name.starts_with("blobs/") || !name.ends_with(".blob")) {
    return std::nullopt;
  }
  const std::string_view id = name.substr(6, 64);
  if (!blob::is_valid_blob_id(id)) return std::nullopt;
  return id;
}

// Reading starts at the descriptor's current offset, so it has to be at the start of the file for
// the digest to cover everything. A read interrupted by a signal is repeated, and an empty file
// gives the digest of empty input.
std::expected<std::string, std::error_code> hash_file_blake3(int fd) {
  common::UniqueFd owned(fd);
  base::Blake3Hasher hasher;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    const ssize_t n = ::read(owned.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  const auto digest = hasher.finalize();
  return base::to_hex(digest);
}

std::optional<std::string> find_missing_blob(const fs::path& blob_dir,
                                             std::vector<std::string> ids) {
  for (std::string& id : ids) {
    auto path = blob::blob_file_path(blob_dir, id);
    struct stat st;
    // The path is tested first, so a refused id never reaches stat, and st is read only after stat
    // succeeded. The ids were taken by value, which lets the missing one be moved out.
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::move(id);
  }
  return std::nullopt;
}

void remove_staged_vault(const fs::path& db_path, const fs::path& blob_dir) {
  std::error_code ec;
  fs::remove(db_path, ec);
  fs::remove_all(blob_dir, ec);
}

// The manifest is looked up by name and judged before anything is written, wherever it sits in the
// archive. The entries are then handled in archive order, and an error midway leaves the earlier
// ones on disk.
std::expected<std::string, VaultError> import_backup_package(const fs::path& package,
                                                             const fs::path& destination) {
  auto zip = ZipReader::open(package);
  if (!zip) return std::unexpected(open_error(zip.error()));
  auto manifest = read_manifest(*zip);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto vault_id = check_manifest(*manifest);
  if (!vault_id) return std::unexpected(std::move(vault_id.error()));
  const fs::path blob_dir = blob::blob_store_dir(destination);
  if (zip->entry_count() > kEntryCountLimit) return std::unexpected(invalid("too many entries"));

  // Counts the bytes actually written for the snapshot and blobs, not the declared sizes. The
  // limit equals eight entries of 2147483648 bytes: eight such entries pass, and one more byte in
  // a ninth is refused. The test follows each entry, so the excess on disk is at most that one
  // entry.
  std::uint64_t total = 0;
  bool snapshot_seen = false;
  for (std::size_t i = 0; i < zip->entry_count(); ++i) {
    auto entry = zip->open_entry(i);
    if (!entry) return std::unexpected(open_error(entry.error()));
    const std::string& name = entry->info().name;
    if (name == "manifest.json") continue;
    if (name == "snapshot.db") {
      if (entry->info().uncompressed_size > kSnapshotLimit) {
        return std::unexpected(invalid("snapshot is too large"));
      }
      const int raw =
          ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (raw < 0) return std::unexpected(errno_error(errno));
      common::UniqueFd fd(raw);
      auto copied = copy_entry(*entry, fd.get(), kSnapshotLimit);
      if (!copied) return std::unexpected(std::move(copied.error()));
      if (*copied > kSnapshotLimit) return std::unexpected(invalid("snapshot is too large"));
      total = add_saturating(total, *copied);
      if (::fsync(fd.get()) != 0) return std::unexpected(errno_error(errno));
      // Closed by hand so that a late write error is reported. release() gives up ownership first,
      // or the destructor would close the same number a second time.
      if (::close(fd.release()) != 0) return std::unexpected(errno_error(errno));
      if (total > kExpandedTotalLimit) {
        return std::unexpected(invalid("package expands beyond its limit"));
      }
      snapshot_seen = true;
      continue;
    }
    auto id = blob_id_from_entry_name(name);
    if (!id) return std::unexpected(invalid("unexpected entry"));
    auto count = restore_blob(*entry, blob_dir, *id);
    if (!count) return std::unexpected(std::move(count.error()));
    total = add_saturating(total, *count);
    if (total > kExpandedTotalLimit) {
      return std::unexpected(invalid("package expands beyond its limit"));
    }
  }
  // Entry order is not enforced, so a missing snapshot is known only after the whole archive was
  // walked, when blobs may already have been written.
  if (!snapshot_seen) return std::unexpected(invalid("snapshot is missing"));
  return std::move(*vault_id);
}

std::expected<std::string, VaultError> restore_backup_as_new_vault(const fs::path& package,
                                                                   const fs::path& target) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link at either path counts as
  // existing and is refused.
  if (fs::exists(fs::symlink_status(target, ec)) ||
      fs::exists(fs::symlink_status(blob::blob_store_dir(target), ec))) {
    return std::unexpected(VaultError::already_exists(target));
  }
  auto lock = vault::acquire_vault_lock(target);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Staging left by a killed restore to this target (none can be live: we hold its lock).
  (void)maintenance::remove_vault_leftovers(target);
  // Staging beside the target keeps both on one file system, so the final step can be a rename
  // instead of a copy. The blob folder's name is derived from the staged path in the same way as
  // the target's.
  fs::path staged = target;
  staged += ".restore-" + common::new_uuid_v4();
  const fs::path staged_blobs = blob::blob_store_dir(staged);
  // Every failure after this point must return through here, since import_backup_package does not
  // clean up. The companion files are ones SQLite may create next to a database it opens.
  auto fail = [&](VaultError e) -> std::expected<std::string, VaultError> {
    remove_staged_vault(staged, staged_blobs);
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
      fs::path p = staged;
      p += companion;
      std::error_code ignored;
      fs::remove(p, ignored);
    }
    return std::unexpected(std::move(e));
  };

  auto vault_id = import_backup_package(package, staged);
  if (!vault_id) return fail(std::move(vault_id.error()));
  {
    // The enclosing block ends this connection's life before the database file is renamed.
    auto conn = sqlite::Connection::open(
        staged, sqlite::open_flags::kReadOnly | sqlite::open_flags::kNoMutex);
    if (!conn) return fail(VaultError::database(std::move(conn.error())));
    // An error means the check could not run; a false value means it ran and found damage. Both
    // end the restore.
    auto healthy = vault::check_vault_integrity(*conn);
    if (!healthy) return fail(std::move(healthy.error()));
    if (!*healthy) return fail(VaultError::integrity(std::string(vault::kIntegrityCheckFailed)));
    // Ties the manifest to the database it came with. A failed query is refused with the same
    // reason as a different id.
    auto stored_id = conn->query_text("SELECT vault_id FROM vault_meta LIMIT 1");
    if (!stored_id || *stored_id != *vault_id) {
      return fail(invalid("vault id does not match the snapshot"));
    }
    // A snapshot of an older schema may lack a table of the query; the open that follows
    // migrates it, so the blob check is skipped rather than refusing the package.
    if (auto referenced = maintenance::referenced_blob_query(*conn)) {
      // Presence is enough here, because restore_blob gave each file its final name only after its
      // digest matched.
      if (auto missing = find_missing_blob(staged_blobs, std::move(*referenced))) {
        return fail(invalid("blob " + *missing + " is missing"));
      }
    }
  }
  // The blob folder goes first: a database without its blobs would be a broken vault, whereas
  // a blob folder without its database is only clutter that the failure path removes.
  if (fs::exists(staged_blobs, ec)) {
    fs::rename(staged_blobs, blob::blob_store_dir(target), ec);
    if (ec) return fail(VaultError::io(ec));
  }
  fs::rename(staged, target, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the blob folder back under its staged name, where fail looks for it. With no blob
    // folder this rename simply fails; its own error variable keeps the first error in ec for the
    // report.
    fs::rename(blob::blob_store_dir(target), staged_blobs, ignored);
    return fail(VaultError::io(ec));
  }
  return std::move(*vault_id);
}

std::expected<std::string, VaultError> restore_backup(const fs::path& package,
                                                      const fs::path& destination) {
  std::error_code ec;
  if (!fs::is_regular_file(package, ec)) return std::unexpected(VaultError::not_found(package));
  // An empty file or an empty blob folder at the destination is what an interrupted attempt
  // may leave; anything with content is never replaced.
  const auto dest_status = fs::symlink_status(destination, ec);
  // A symbolic link is not a regular file by this status, so it is refused as content and never
  // followed.
  if (fs::exists(dest_status)) {
    std::error_code size_ec;
    const bool empty_file =
        fs::is_regular_file(dest_status) && fs::file_size(destination, size_ec) == 0 && !size_ec;
    if (!empty_file) return std::unexpected(VaultError::already_exists(destination));
    // The result is not tested: a file that could not be removed is still found by
    // restore_backup_as_new_vault, which answers AlreadyExists.
    fs::remove(destination, ec);
  }
  const fs::path blob_dir = blob::blob_store_dir(destination);
  if (fs::is_directory(fs::symlink_status(blob_dir, ec))) {
    fs::directory_iterator it(blob_dir, ec);
    if (ec) return std::unexpected(VaultError::io(ec));
    // A default-constructed iterator is the end, so any difference means the folder holds at least
    // one entry.
    if (it != fs::directory_iterator())
      return std::unexpected(VaultError::already_exists(blob_dir));
    // remove deletes a directory only while it is empty, so an entry that appeared since the test
    // above is not lost.
    fs::remove(blob_dir, ec);
  }
  // A bare file name has an empty parent path, which create_directories could not create.
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(VaultError::io(ec));
  }
  // SQLite would take an old write-ahead log at this name for the restored database's own, so it
  // must be gone before the new file arrives.
  for (const char* companion : {"-wal", "-shm"}) {
    fs::path p = destination;
    p += companion;
    std::error_code ignored;
    fs::remove(p, ignored);
  }
  auto restored = restore_backup_as_new_vault(package, destination);
  if (!restored) return std::unexpected(std::move(restored.error()));
  auto opened = maintenance::open_vault_database(destination);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The id is copied out before reset() closes the database it came from.
  std::string vault_id = (*opened)->vault_id();
  opened->reset();
  return vault_id;
}

}  // namespace lorvex::backup
