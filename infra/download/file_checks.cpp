// Hashing and small-file helpers. Invariants: hashing holds one 64 KiB block in memory whatever
// the file size; `write_file_atomically` never leaves the target half-written (the bytes are
// flushed before the rename).
#include "infra/download/file_checks.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/base/sha256.h"
#include "infra/common/atomic_file.h"

namespace lorvex::download {

namespace fs = std::filesystem;

std::expected<std::string, Sha256FileError> sha256_file(const fs::path& path,
                                                        const std::atomic<bool>* cancel) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(Sha256FileError{
        Sha256FileFailure::io, "cannot open " + path.string() + ": " + std::strerror(errno)});
  }
  base::Sha256 hasher;
  std::vector<char> block(65536);
  for (;;) {
    // Looked at once per block, so a cancel waits for at most one block to be read and hashed.
    // Relaxed order is enough because the flag guards no other data.
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      return std::unexpected(Sha256FileError{Sha256FileFailure::cancelled, "cancelled"});
    }
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    // The order matters: a short last read sets both the end and the fail state. Its bytes must be
    // hashed before leaving the loop, and the end must be tested before the failure, or a normal
    // end would count as an I/O error. A file of 70,000 bytes gives 65,536, then 4,464 together
    // with the end.
    if (got > 0) hasher.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    if (in.eof()) break;
    if (!in) {
      return std::unexpected(
          Sha256FileError{Sha256FileFailure::io, "cannot read " + path.string()});
    }
  }
  return hasher.finalize_hex();
}

FileMatch file_matches(const fs::path& path, std::uint64_t size, std::string_view sha256) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return FileMatch::missing;
  const auto actual = fs::file_size(path, ec);
  if (ec) return FileMatch::missing;
  if (actual != size) return FileMatch::different;
  auto digest = sha256_file(path);
  // The comparison is of exact text against lower-case digits, so an expected digest in upper case
  // gives `different`.
  if (!digest || *digest != sha256) return FileMatch::different;
  return FileMatch::matching;
}

fs::path atomic_temp_path(const fs::path& path) {
  fs::path temp = path;
  // Only the last extension is replaced, so "a.json" and "a.txt" in one folder share "a.json.tmp"
  // and must not be written at the same time.
  temp.replace_extension("json.tmp");
  return temp;
}

std::expected<void, EngineError> write_file_atomically(const fs::path& path,
                                                       std::string_view bytes) {
  const fs::path temp = atomic_temp_path(path);
  std::error_code ec;
  fs::remove(temp, ec);  // a leftover of an interrupted write would block the exclusive create
  // Only the file name of the temporary path is handed over; the folder comes from `path`.
  auto written = common::write_file_atomic(path, bytes, temp.filename().string());
  if (!written) return std::unexpected(storage_failure());
  return {};
}

void remove_part_files(const fs::path& part, const fs::path& meta) {
  // The error code keeps both calls from throwing, and a file that is already gone is no error.
  // The second removal runs even when the first fails.
  std::error_code ec;
  fs::remove(part, ec);
  fs::remove(meta, ec);
}

std::expected<void, std::string> rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Works only within one file system; across two it fails instead of copying. The download keeps
  // both names in one folder.
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace lorvex::download
