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

}  // namespace lorvex::common
