// Blob store files. Invariants: nothing is ever written under a blob's final name except by the
// rename of a complete, flushed temporary file; every failure path of the writer deletes its
// temporary file; a read returns bytes only when their digest equals the requested id.
#include "infra/blob/blob_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "infra/common/atomic_file.h"
#include "infra/common/file_io.h"
#include "infra/common/ids.h"
#include "infra/common/unique_fd.h"

namespace lorvex::blob {
namespace fs = std::filesystem;
namespace {

// Failures here come in two kinds: integrity for a malformed id or for bytes that are gone or
// changed, input/output for what the system reports.
VaultError integrity(std::string text) { return VaultError::integrity(std::move(text)); }
// For POSIX calls that leave an errno value, while io_code takes failures that already arrive as
// an error_code.
VaultError io_errno(int err) {
  return VaultError::io(std::error_code(err, std::generic_category()));
}
VaultError io_code(std::error_code ec) { return VaultError::io(ec); }

// put_blob names files with this text and read_blob compares against it, so both depend on one
// spelling: lower-case hexadecimal, 64 digits. Another digest or digit case would make blobs
// already on disk fail their check.
std::string digest_hex(std::span<const std::uint8_t> bytes) {
  auto d = base::blake3(bytes);
  return base::to_hex(d);
}

// A link to a regular file counts, a folder or a dangling link does not. A failing stat also gives
// false, so put_blob goes on to write and meets the real error there.
bool is_regular_file_following_links(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The += joins text, so "/v/a.vault" gives "/v/a.vault.blobs"; operator/ would give a path below
// the database file instead.
fs::path blob_store_dir(const fs::path& vault_path) {
  fs::path dir = vault_path;
  dir += ".blobs";
  return dir;
}

// Since only hexadecimal digits pass, an id holds no slash or dot, and blob_path can build a path
// from it that stays inside the store folder.
bool is_valid_blob_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::expected<fs::path, VaultError> blob_path(const fs::path& store_dir, std::string_view id) {
  if (!is_valid_blob_id(id)) return std::unexpected(integrity("invalid blob id"));
  std::string name(id);
  name += ".blob";
  // The length check above guarantees the two prefix characters. The case is kept as given, so
  // "AB..." and "ab..." lead to different folder names.
  return store_dir / std::string(id.substr(0, 2)) / name;
}

std::expected<std::string, VaultError> put_blob(const fs::path& vault_path,
                                                std::span<const std::uint8_t> bytes) {
  return put_blob(vault_path, bytes, BlobFolderSync::Now);
}

void sync_blob_folders(const fs::path& vault_path, std::span<const std::string> ids) {
  const fs::path store = blob_store_dir(vault_path);
  std::vector<std::string> prefixes;
  for (const std::string& id : ids) {
    if (is_valid_blob_id(id)) prefixes.push_back(id.substr(0, 2));
  }
  // std::unique drops only neighbouring repeats, so the sort must come first: prefixes ab, cd, ab
  // become ab, ab, cd and then ab, cd. Each folder is then flushed by one task, and the tasks only
  // read shared data.
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  // Folder flushes wait on the disk, not the processor: many wait together.
  tbb::parallel_for(std::size_t{0}, prefixes.size(),
                    [&](std::size_t i) { common::sync_directory(store / prefixes[i]); });
}

std::expected<std::string, VaultError> put_blob(const fs::path& vault_path,
                                                std::span<const std::uint8_t> bytes,
                                                BlobFolderSync folder_sync) {
  std::string id = digest_hex(bytes);
  auto path = blob_path(blob_store_dir(vault_path), id);
  if (!path) return std::unexpected(std::move(path.error()));
  // Equal bytes give an equal id, so a file already under this name is taken as the stored blob
  // without being opened. Damage in it is left for read_blob to find.
  if (is_regular_file_following_links(*path)) return id;

  const fs::path folder = path->parent_path();
  std::error_code ec;
  // This must be asked before create_directories, after which the folder exists either way. An
  // error here reads as false and costs only extra flushes, since create_directories sets ec
  // afresh.
  const bool folder_existed = fs::is_directory(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_code(ec));
  if (!folder_existed) {
    // A new fan-out folder (and maybe a new store) must survive a crash like the file in it.
    common::sync_directory(folder.parent_path());
    // For a new "/v/a.vault.blobs/ab", the flush above covers the entry "ab" in the store, and
    // this one covers the store's own entry in "/v".
    common::sync_directory(folder.parent_path().parent_path());
  }

  common::AtomicWriteOptions options;
  // The fresh UUID keeps two writers of the same bytes off each other's temporary file. The name
  // does not end in ".blob", so list_blob_ids passes over one left by a crash.
  options.temp_name = id + ".tmp-" + common::new_uuid_v4();
  options.sync_folder = folder_sync == BlobFolderSync::Now;
  auto writer = common::AtomicFileWriter::create(*path, options);
  if (!writer) return std::unexpected(io_code(writer.error().code));
  if (auto w = writer->write(bytes); !w) return std::unexpected(io_code(w.error().code));
  // The commit flushes the folder too (or the caller does, for a batch): rows committed after
  // the flush may name the blob.
  if (auto c = writer->commit(); !c) {
    // The name fixes the content, so a file found here stands for the same bytes whoever wrote it,
    // and the failed commit still counts as stored.
    if (is_regular_file_following_links(*path)) return id;  // another writer won the race
    return std::unexpected(io_code(c.error().code));
  }
  return id;
}

std::expected<std::string, VaultError> put_blob(const fs::path& vault_path,
                                                std::string_view bytes) {
  // The length comes from the view, so zero bytes inside the text are stored like the others.
  return put_blob(vault_path,
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size()));
}

std::expected<std::vector<std::uint8_t>, VaultError> read_blob(const fs::path& vault_path,
                                                               std::string_view id) {
  auto path = blob_path(blob_store_dir(vault_path), id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = common::read_file_bytes(*path);
  if (!bytes) {
    const int err = bytes.error().error_number;
    // Only an absent file or folder means a lost blob. Denied access or a failing disk stays an
    // input/output error, so it is not mistaken for damage to the vault.
    if (err == ENOENT) return std::unexpected(integrity("blob " + std::string(id) + " is missing"));
    return std::unexpected(io_errno(err));
  }
  // The comparison is by text, so an upper-case id is refused here even where the file system
  // ignores case and finds the file.
  if (digest_hex(*bytes) != id) {
    return std::unexpected(integrity("blob " + std::string(id) + " is corrupted"));
  }
  return std::move(*bytes);
}

std::expected<std::vector<std::string>, VaultError> list_blob_ids(const fs::path& store_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator top(store_dir, ec);
  if (ec) return ids;
  for (auto it = top; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path sub = it->path();
    struct stat st;
    // stat follows links, so a link to a folder is entered, while plain files and dangling links
    // are skipped.
    if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::error_code sub_ec;
    fs::directory_iterator inner(sub, sub_ec);
    if (sub_ec) return std::unexpected(io_code(sub_ec));
    for (auto jt = inner; jt != fs::directory_iterator(); jt.increment(sub_ec)) {
      if (sub_ec) break;
      const std::string name = jt->path().filename().string();
      // The last dot decides: "<id>.tmp-<uuid>" has the extension "tmp-<uuid>" and is passed over,
      // and ".blob" alone has no stem.
      const std::size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;
      if (name.compare(dot + 1, std::string::npos, "blob") != 0) continue;
      // The stem points into name, which ends with this iteration; emplace_back makes the copy
      // that outlives it.
      std::string_view stem(name.data(), dot);
      if (is_valid_blob_id(stem)) ids.emplace_back(stem);
    }
  }
  return ids;
}

std::expected<std::uint64_t, VaultError> remove_blob(const fs::path& store_dir,
                                                     std::string_view id) {
  auto path = blob_path(store_dir, id);
  if (!path) return std::unexpected(std::move(path.error()));
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return std::uint64_t{0};
    return std::unexpected(io_errno(errno));
  }
  // Taken before the overwrite, this size sets both how many zeros are written and what the caller
  // is told was freed.
  const auto length = static_cast<std::uint64_t>(st.st_size);
  {
    // Without O_TRUNC the file keeps its length and the zeros go over the old content. Overwriting
    // is best effort: if the open or a write fails, the blob is still deleted below.
    common::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() >= 0) {
      static const std::array<std::uint8_t, 65536> zeros{};
      std::uint64_t left = length;
      while (left > 0) {
        // The last block is cut to what is left: 100,000 bytes go out as 65,536 and then 34,464,
        // so the file does not grow.
        std::size_t n = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
        if (!common::write_all(fd.get(), std::span(zeros.data(), n))) break;
        left -= n;
      }
      ::fsync(fd.get());
    }
  }
  // Only the file goes; its fan-out folder stays, even when empty.
  if (::unlink(path->c_str()) != 0) return std::unexpected(io_errno(errno));
  return length;
}

}  // namespace lorvex::blob
