// Owner-only modes: see private_files.h.
#include "infra/common/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lorvex::common {

void use_private_file_mask() { ::umask(077); }

bool restrict_to_owner(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a link fail to open; O_NONBLOCK keeps a fifo from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool changed = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
      st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    changed = ::fchmod(fd, st.st_mode & 07700) == 0;
  }
  ::close(fd);
  return changed;
}

std::size_t restrict_tree_to_owner(const std::filesystem::path& root, std::size_t max_entries) {
  std::size_t changed = restrict_to_owner(root) ? 1 : 0;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(root, ec);
  if (ec || !std::filesystem::is_directory(status)) return changed;
  std::size_t seen = 0;
  // The iterator does not step into linked folders; restrict_to_owner does not follow a link.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator() && seen < max_entries;
       it.increment(ec), ++seen) {
    if (restrict_to_owner(it->path())) ++changed;
  }
  return changed;
}

}  // namespace lorvex::common
