#include "infra/common/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "infra/common/ids.h"

namespace lorvex::common {
namespace {
IoError os_error(std::string_view what, const std::filesystem::path& p) {
  const int error_number = errno;
  return IoError{fmt::format("{} {}: {}", what, p.string(), std::strerror(error_number)),
                 error_number};
}
}  // namespace

void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view bytes, std::string_view temp_name) {
  auto dir = target.parent_path();
  std::string name = temp_name.empty()
                         ? fmt::format(".{}.tmp.{}", target.filename().string(), new_uuid_v4())
                         : std::string(temp_name);
  auto tmp = dir / name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error("create", tmp));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = os_error("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto err = os_error("flush", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto err = os_error("rename over", target);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  sync_directory(dir);
  return {};
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = os_error("read", path);
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace lorvex::common
