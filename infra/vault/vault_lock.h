// The vault lock file: at most one process uses a vault at a time.
//
// The lock file "<vault path>.lock" holds the holder's process id as plain decimal digits. It is
// published whole (written to a private temporary file, then hard-linked under its final name,
// which fails when the name exists), so no process ever reads a half-written lock. Inside one
// process a registry counts the holds of each lock path: the first hold creates the file, later
// holds only count, and the last release deletes it.
//
// Every holder keeps an advisory flock on its lock file for as long as it holds the vault, and
// that flock alone says whether the vault is held: a lock file whose flock can be taken is stale
// whatever it says (unreadable, this very process, no running process, or a running process that
// is not holding it - pid 1, a reused id, a vault folder copied after a crash) and is taken over.
// Two processes that find the same stale lock are kept apart by that flock: the takeover replaces
// the file only while holding it and only while the path still names the file it locked, so
// exactly one of them ends up holding the vault.
//
// Every acquire and release of the process runs under the one registry mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "infra/common/unique_fd.h"
#include "infra/vault/vault_error.h"

namespace lorvex::vault {

// "<vault path>.lock": ".lock" appended to the whole path text.
std::filesystem::path vault_lock_path(const std::filesystem::path& vault_path);

// The holder named by a lock file's content, or nothing when it is unreadable: the text must be
// UTF-8, and after trimming Unicode white space an unsigned 32-bit decimal number with an
// optional single leading "+".
std::optional<std::uint32_t> parse_lock_holder(std::string_view content);

// True when a process with this id runs now (kill(pid, 0) succeeds or is refused for lack of
// permission). Id 0 and ids beyond the range of pid_t name no process.
bool process_is_running(std::uint32_t pid);

// The guard of one hold. Move-only; dropping it releases exactly one hold.
class VaultLock {
 public:
  explicit VaultLock(std::filesystem::path lock_path) : lock_path_(std::move(lock_path)) {}
  VaultLock(VaultLock&& other) noexcept;
  VaultLock& operator=(VaultLock&& other) noexcept;
  VaultLock(const VaultLock&) = delete;
  VaultLock& operator=(const VaultLock&) = delete;
  ~VaultLock();

  const std::filesystem::path& lock_path() const { return lock_path_; }

 private:
  std::filesystem::path lock_path_;
  bool held_ = true;
};

// Takes one hold of the vault. A live holder in another process is the InvalidOperation
// "VAULT_LOCKED" ("vault is open in another process (lock <lock path>)"); a lock file that cannot
// be created for another reason is the I/O error.
std::expected<VaultLock, VaultError> acquire_vault_lock(const std::filesystem::path& vault_path);

// Drops one hold of the lock path; the last hold deletes the file. Never reports anything.
void release_vault_lock(const std::filesystem::path& lock_path);

// Creates the lock file holding `pid` in decimal; fails with EEXIST when the file exists. The
// file appears under its name complete or not at all, already flocked through the returned
// descriptor (the hold keeps it open).
std::expected<common::UniqueFd, std::error_code> write_lock_file(
    const std::filesystem::path& lock_path, std::uint32_t pid);

// The number of holds this process has on the lock path (0 when none).
std::uint64_t vault_lock_hold_count(const std::filesystem::path& lock_path);

}  // namespace lorvex::vault
