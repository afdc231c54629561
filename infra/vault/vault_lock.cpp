// Lock files and the process-wide hold registry. Invariants: the registry mutex is held for the
// whole of every acquire and release, file work included; a lock file only ever appears under
// its name complete (hard link of a written temporary file); a stale file is replaced only by
// the process that holds the flock on it while the path still names that same file.
#include "infra/vault/vault_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/file_io.h"
#include "infra/common/ids.h"
#include "infra/common/unique_fd.h"

namespace lorvex::vault {
namespace fs = std::filesystem;
namespace {

struct Hold {
  std::uint64_t count = 0;
  common::UniqueFd fd;  // keeps the holder's flock on the published lock file
};

struct Registry {
  std::mutex mutex;
  std::map<fs::path, Hold> holds;  // fs::path compares component by component
};

Registry& registry() {
  static Registry r;
  return r;
}

VaultError locked_error(const fs::path& lock_path) {
  return VaultError::invalid_operation(
      "VAULT_LOCKED",
      "vault is open in another process (lock " + base::utf8_lossy(lock_path.string()) + ")");
}

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

enum class Takeover { Taken, Locked, Retry };

// One attempt to replace an existing lock file. A holder keeps the flock on its file, so a
// flock we cannot get means a live holder (or another process taking the same stale file over,
// which will then hold it); the identity check makes sure the file we locked is still the one
// under the name.
std::expected<Takeover, VaultError> try_takeover(const fs::path& lock_path,
                                                 common::UniqueFd& held) {
  const int raw = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) {
    if (errno == ENOENT) return Takeover::Retry;  // gone meanwhile: try to create it again
    // A lock we cannot even open (a link, no permission) is judged by what we can read: nothing,
    // so it counts as stale; deleting it decides.
    ::unlink(lock_path.c_str());
    return Takeover::Retry;
  }
  common::UniqueFd fd(raw);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Takeover::Locked;
    if (errno != EINTR) return std::unexpected(VaultError::io(errno_code(errno)));
  }
  struct stat opened, named;
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(VaultError::io(errno_code(errno)));
  if (::lstat(lock_path.c_str(), &named) != 0) {
    if (errno == ENOENT) return Takeover::Retry;
    return std::unexpected(VaultError::io(errno_code(errno)));
  }
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return Takeover::Retry;
  // Every holder keeps the flock for the whole hold, so a file whose flock we got has no holder,
  // whatever id it names: a live process with that id is not holding it (pid 1, a reused id, a
  // vault folder copied after a crash), and respecting it would lock the vault for ever.
  ::unlink(lock_path.c_str());  // errors ignored: the create below decides
  auto written = write_lock_file(lock_path, static_cast<std::uint32_t>(::getpid()));
  if (written) {
    held = std::move(*written);
    return Takeover::Taken;
  }
  if (written.error() == std::errc::file_exists) return Takeover::Locked;
  return std::unexpected(VaultError::io(written.error()));
}

}  // namespace

fs::path vault_lock_path(const fs::path& vault_path) {
  fs::path p = vault_path;
  p += ".lock";
  return p;
}

std::optional<std::uint32_t> parse_lock_holder(std::string_view content) {
  if (!base::is_valid_utf8(content)) return std::nullopt;
  std::string_view t = helpers::trim_white_space(content);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool process_is_running(std::uint32_t pid) {
  // kill(0, ...) and negative ids address process groups, never one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

VaultLock::VaultLock(VaultLock&& other) noexcept
    : lock_path_(std::move(other.lock_path_)), held_(std::exchange(other.held_, false)) {}

VaultLock& VaultLock::operator=(VaultLock&& other) noexcept {
  if (this != &other) {
    if (held_) release_vault_lock(lock_path_);
    lock_path_ = std::move(other.lock_path_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

VaultLock::~VaultLock() {
  if (held_) release_vault_lock(lock_path_);
}

std::expected<common::UniqueFd, std::error_code> write_lock_file(const fs::path& lock_path,
                                                                 std::uint32_t pid) {
  // Written beside the final name and flocked, then linked: link() fails with EEXIST like an
  // exclusive create, a reader can never see the file before its digits are in it, and the flock
  // is on the file from the moment it has its name.
  fs::path temp = lock_path;
  temp += ".tmp-" + common::new_uuid_v4();
  const int raw = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (raw < 0) return std::unexpected(errno_code(errno));
  common::UniqueFd fd(raw);
  if (auto w = common::write_all(fd.get(), std::to_string(pid)); !w) {
    ::unlink(temp.c_str());
    return std::unexpected(w.error());
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_code(err));
  }
  const int rc = ::link(temp.c_str(), lock_path.c_str());
  const int err = errno;
  ::unlink(temp.c_str());
  if (rc != 0) return std::unexpected(errno_code(err));
  return fd;
}

std::expected<VaultLock, VaultError> acquire_vault_lock(const fs::path& vault_path) {
  const fs::path lock_path = vault_lock_path(vault_path);
  Registry& reg = registry();
  std::lock_guard guard(reg.mutex);
  if (auto it = reg.holds.find(lock_path); it != reg.holds.end()) {
    ++it->second.count;
    return VaultLock(lock_path);
  }
  // A handful of rounds: each Retry means another process changed the file under us, and the
  // next round judges the new state afresh.
  for (int round = 0; round < 16; ++round) {
    auto written = write_lock_file(lock_path, static_cast<std::uint32_t>(::getpid()));
    if (written) {
      reg.holds.emplace(lock_path, Hold{1, std::move(*written)});
      return VaultLock(lock_path);
    }
    if (written.error() != std::errc::file_exists) {
      return std::unexpected(VaultError::io(written.error()));
    }
    common::UniqueFd held;
    auto taken = try_takeover(lock_path, held);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken == Takeover::Locked) return std::unexpected(locked_error(lock_path));
    if (*taken == Takeover::Taken) {
      reg.holds.emplace(lock_path, Hold{1, std::move(held)});
      return VaultLock(lock_path);
    }
  }
  return std::unexpected(locked_error(lock_path));
}

void release_vault_lock(const fs::path& lock_path) {
  Registry& reg = registry();
  std::lock_guard guard(reg.mutex);
  auto it = reg.holds.find(lock_path);
  if (it == reg.holds.end()) return;
  if (--it->second.count == 0) {
    // The name goes before the flock, so nobody finds the file unlocked under its name.
    ::unlink(lock_path.c_str());
    reg.holds.erase(it);
  }
}

std::uint64_t vault_lock_hold_count(const fs::path& lock_path) {
  Registry& reg = registry();
  std::lock_guard guard(reg.mutex);
  auto it = reg.holds.find(lock_path);
  return it == reg.holds.end() ? 0 : it->second.count;
}

}  // namespace lorvex::vault
