// The write-all and read-to-end loops over file descriptors; see file_io.h.
#include "infra/common/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "infra/common/unique_fd.h"

namespace lorvex::common {
namespace {

std::expected<void, std::error_code> write_bytes(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // write(2) of a non-empty buffer answering 0 makes no progress; going on would spin.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Reads to the end into `out`; the error carries no path (the caller adds it).
template <typename Bytes>
std::expected<void, IoError> read_to_end(int fd, std::optional<std::uint64_t> max_bytes,
                                         Bytes& out) {
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (max_bytes) {
      // One byte past the limit is enough to know the content is too large.
      const std::uint64_t left = *max_bytes - out.size();
      if (left < want) want = static_cast<std::size_t>(left) + 1;
    }
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(IoError{std::strerror(err), err});
    }
    if (n == 0) return {};
    out.insert(out.end(), buf, buf + n);
    if (max_bytes && out.size() > *max_bytes) {
      return std::unexpected(IoError{fmt::format("larger than {} bytes", *max_bytes), EFBIG});
    }
  }
}

template <typename Bytes>
std::expected<Bytes, IoError> read_fd_as(int fd, std::optional<std::uint64_t> max_bytes) {
  Bytes out;
  // A regular file's size (within the limit) is room reserved up front; only a hint.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    out.reserve(static_cast<std::size_t>(max_bytes ? std::min(size, *max_bytes + 1) : size));
  }
  if (auto r = read_to_end(fd, max_bytes, out); !r) {
    IoError e = std::move(r.error());
    e.message = e.error_number == EFBIG ? "content " + e.message : "read: " + e.message;
    return std::unexpected(std::move(e));
  }
  return out;
}

template <typename Bytes>
std::expected<Bytes, IoError> read_file_as(const std::filesystem::path& path,
                                           const ReadFileOptions& options) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway, and the
  // flag changes nothing for a regular file.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    const int err = errno;
    return std::unexpected(
        IoError{fmt::format("open {}: {}", path.string(), std::strerror(err)), err});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return std::unexpected(
        IoError{fmt::format("read {}: {}", path.string(), std::strerror(err)), err});
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError{fmt::format("{} is not a regular file", path.string()),
                                   S_ISDIR(st.st_mode) ? EISDIR : EINVAL});
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto too_large = [&] {
    return IoError{fmt::format("{} is larger than {} bytes", path.string(), *options.max_bytes),
                   EFBIG};
  };
  if (options.max_bytes && size > *options.max_bytes) return std::unexpected(too_large());
  Bytes out;
  // The size is a hint only: the file may change while it is read, and /proc files say 0.
  out.reserve(static_cast<std::size_t>(size));
  if (auto r = read_to_end(fd.get(), options.max_bytes, out); !r) {
    if (r.error().error_number == EFBIG) return std::unexpected(too_large());
    return std::unexpected(IoError{fmt::format("read {}: {}", path.string(), r.error().message),
                                   r.error().error_number});
  }
  return out;
}

}  // namespace

bool IoError::too_large() const { return error_number == EFBIG; }

std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_bytes(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  return write_bytes(fd, bytes.data(), bytes.size());
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              const ReadFileOptions& options) {
  return read_file_as<std::string>(path, options);
}

std::expected<std::vector<std::uint8_t>, IoError> read_file_bytes(const std::filesystem::path& path,
                                                                  const ReadFileOptions& options) {
  return read_file_as<std::vector<std::uint8_t>>(path, options);
}

std::expected<std::string, IoError> read_fd(int fd, std::optional<std::uint64_t> max_bytes) {
  return read_fd_as<std::string>(fd, max_bytes);
}

std::expected<std::vector<std::uint8_t>, IoError> read_fd_bytes(
    int fd, std::optional<std::uint64_t> max_bytes) {
  return read_fd_as<std::vector<std::uint8_t>>(fd, max_bytes);
}

}  // namespace lorvex::common
