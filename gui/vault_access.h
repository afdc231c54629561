// Access to the one open vault: the vault slot that holds its shared handle, the path slot the
// status reports describe, and the `VaultAccessGate` that lets any number of commands use the
// vault at once while an opener or closer acts alone.
//
// Gate: one atomic counter. -1 held exclusively (a vault is being opened, replaced or closed),
// 0 free, n > 0 n shared holders. Entering never waits: a shared entry fails with VAULT_BUSY
// while the gate is exclusive, an exclusive entry fails while anyone holds it. A guard leaves the
// gate on every way out of the guarded work (it is an RAII value). The counter moves only
// 0 -> -1 -> 0 and n -> n+1 -> n.
//
// Lock order: enter the gate, then read the slot. The slot's lock is held only to copy or swap a
// handle, never across work; the slot changes only while the gate is held exclusively. A copied
// handle keeps the vault usable until it is dropped, even after the slot was emptied.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "gui/command_error.h"
#include "infra/vault/vault.h"

namespace lorvex::gui {

class VaultAccessGate;

// What a successful entry returns; dropping it leaves the gate.
class GateGuard {
 public:
  enum class Mode : std::uint8_t { shared, exclusive };
  GateGuard(GateGuard&& other) noexcept;
  GateGuard& operator=(GateGuard&& other) noexcept;
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;
  ~GateGuard();

  Mode mode() const { return mode_; }
  // Leaves the gate now (the destructor then does nothing).
  void release();

 private:
  friend class VaultAccessGate;
  GateGuard(std::shared_ptr<VaultAccessGate> gate, Mode mode)
      : gate_(std::move(gate)), mode_(mode) {}
  std::shared_ptr<VaultAccessGate> gate_;
  Mode mode_;
};

class VaultAccessGate : public std::enable_shared_from_this<VaultAccessGate> {
 public:
  std::expected<GateGuard, CommandError> enter_shared();
  std::expected<GateGuard, CommandError> enter_exclusive();
  // The counter as it is now (for tests and diagnostics).
  std::int64_t count() const { return counter_.load(); }

 private:
  friend class GateGuard;
  std::atomic<std::int64_t> counter_{0};
};

// The open vault as the opener installed it.
struct OpenVaultEntry {
  std::string vault_id;
  std::string vault_path;  // the path as text
  std::shared_ptr<vault::Vault> vault;
};

class VaultSlot {
 public:
  // A copy of the entry (its handle shared), or nothing.
  std::optional<OpenVaultEntry> entry() const;
  std::shared_ptr<vault::Vault> vault() const;
  // Swaps in a new entry (or none) under the write lock; returns the previous one, which the
  // caller drops outside the lock.
  std::optional<OpenVaultEntry> replace(std::optional<OpenVaultEntry> entry);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<OpenVaultEntry> entry_;
};

// The vault file the status reports describe when none is open, with the flag that start-up sets
// and opening clears.
struct VaultPathState {
  std::optional<std::filesystem::path> path;
  bool from_startup = false;
};

class VaultPathSlot {
 public:
  VaultPathState get() const;
  void set(VaultPathState state);

 private:
  mutable std::shared_mutex mutex_;
  VaultPathState state_;
};

// A copy of the open vault's handle, or VAULT_NOT_OPEN.
std::expected<std::shared_ptr<vault::Vault>, CommandError> require_open_vault(
    const VaultSlot& slot);
// A copy of the open vault's handle, or nothing; never fails.
std::shared_ptr<vault::Vault> current_vault(const VaultSlot& slot);

}  // namespace lorvex::gui
