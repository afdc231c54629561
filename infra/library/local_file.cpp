// File reads with O_NOFOLLOW and identity checks: the file read is the file that was looked at,
// and it did not change while it was read.
#include "infra/library/local_file.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "infra/library/document_reads.h"
#include "infra/library/parse_dispatch.h"
#include "infra/library/parse_source.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

VaultError io_errno(int err) {
  return VaultError::io(std::error_code(err, std::generic_category()));
}
VaultError op(const char* code) { return VaultError::invalid_operation(code); }

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool same_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::expected<int, VaultError> open_no_follow(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return std::unexpected(op("SOURCE_LINK_UNVERIFIED"));
    return std::unexpected(io_errno(err));
  }
  return fd;
}

}  // namespace

std::expected<SourceFile, VaultError> read_source_file(const std::filesystem::path& path) {
  struct stat expected;
  if (::lstat(path.c_str(), &expected) != 0) return std::unexpected(io_errno(errno));
  if (S_ISLNK(expected.st_mode)) return std::unexpected(op("SOURCE_LINK_UNVERIFIED"));

  auto first = open_no_follow(path);
  if (!first) return std::unexpected(std::move(first.error()));
  Fd fd(*first);
  struct stat opened;
  if (::fstat(fd.fd, &opened) != 0) return std::unexpected(io_errno(errno));
  if (!S_ISREG(opened.st_mode) || opened.st_size != expected.st_size ||
      !same_time(opened, expected) || opened.st_nlink != 1) {
    return std::unexpected(op("SOURCE_LINK_UNVERIFIED"));
  }
  if (static_cast<std::uint64_t>(opened.st_size) > kMaxInputBytes) {
    return std::unexpected(op("SOURCE_TOO_LARGE"));
  }

  SourceFile file;
  file.bytes.reserve(static_cast<std::size_t>(opened.st_size));
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    if (n == 0) break;
    file.bytes.insert(file.bytes.end(), buf.begin(), buf.begin() + n);
    if (file.bytes.size() > kMaxInputBytes) return std::unexpected(op("SOURCE_TOO_LARGE"));
  }

  auto second = open_no_follow(path);
  if (!second) {
    if (second.error().is_operation("SOURCE_LINK_UNVERIFIED")) {
      return std::unexpected(op("SOURCE_CHANGED"));
    }
    return std::unexpected(std::move(second.error()));
  }
  Fd fd2(*second);
  struct stat again;
  if (::fstat(fd2.fd, &again) != 0) return std::unexpected(io_errno(errno));
  if (again.st_dev != opened.st_dev || again.st_ino != opened.st_ino) {
    return std::unexpected(op("SOURCE_CHANGED"));
  }
  struct stat now;
  if (::stat(path.c_str(), &now) != 0) return std::unexpected(io_errno(errno));
  if (now.st_size != opened.st_size || !same_time(now, opened) ||
      file.bytes.size() != static_cast<std::size_t>(opened.st_size)) {
    return std::unexpected(op("SOURCE_CHANGED"));
  }
  const auto secs = opened.st_mtim.tv_sec;
  file.mtime = secs < 0 ? "0.0" : fmt::format("{}.{}", secs, opened.st_mtim.tv_nsec);
  return file;
}

std::expected<RegisteredSource, VaultError> import_local_file(vault::Vault& vault,
                                                              const std::filesystem::path& path) {
  auto file = read_source_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  RegisteredSource registered;
  {
    std::shared_lock blob_guard(vault.blob_lock());
    auto db = vault.lock_db();
    auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
    if (!tx) return std::unexpected(VaultError::database(std::move(tx.error())));
    auto r = register_source(vault, db.conn(), path.string(), file->bytes, file->mtime, true);
    if (!r) {
      tx->rollback();
      return std::unexpected(std::move(r.error()));
    }
    if (auto c = tx->commit(); !c)
      return std::unexpected(VaultError::database(std::move(c.error())));
    registered = std::move(*r);
  }
  invalidate_document_cache(vault, registered.document_id);
  {
    // Content seen before (at this or another path) was parsed then; its original may be gone.
    auto db = vault.lock_db();
    auto done = db->query_int64("SELECT EXISTS(SELECT 1 FROM parsed_source WHERE source_id=?1)",
                                registered.source_id);
    if (!done) return std::unexpected(VaultError::database(std::move(done.error())));
    if (*done != 0) return registered;
  }
  auto parsed = parse_source(vault, registered.source_id);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return registered;
}

}  // namespace lorvex::library
