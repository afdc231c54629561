// The vault slot, the path slot and the access gate: see vault_access.h.
#include "gui/vault_access.h"

#include <mutex>

namespace lorvex::gui {

// Keeps the vault gate as one atomic counter and the two slots behind reader-writer locks. An
// entry changes the counter and hands out a guard, whose release undoes that change. Moving a
// guard empties the source's gate pointer, so the duty to leave passes on and is carried out once.
GateGuard::GateGuard(GateGuard&& other) noexcept
    : gate_(std::move(other.gate_)), mode_(other.mode_) {}

GateGuard& GateGuard::operator=(GateGuard&& other) noexcept {
  if (this != &other) {
    // The gate already held must be left first, or its count would never come back down.
    release();
    gate_ = std::move(other.gate_);
    mode_ = other.mode_;
  }
  return *this;
}

GateGuard::~GateGuard() { release(); }

void GateGuard::release() {
  if (!gate_) return;
  if (mode_ == Mode::exclusive) {
    gate_->counter_.store(0);
  } else {
    gate_->counter_.fetch_sub(1);
  }
  gate_.reset();
}

std::expected<GateGuard, CommandError> VaultAccessGate::enter_shared() {
  std::int64_t seen = counter_.load();
  for (;;) {
    if (seen < 0) return std::unexpected(vault_busy_error());
    // A failed exchange reloads seen, so the sign is checked again: from 0 the counter becomes 1,
    // but if an opener got there first, seen is now -1 and the next pass returns busy.
    if (counter_.compare_exchange_weak(seen, seen + 1)) {
      return GateGuard(shared_from_this(), GateGuard::Mode::shared);
    }
  }
}

std::expected<GateGuard, CommandError> VaultAccessGate::enter_exclusive() {
  std::int64_t expected = 0;
  if (!counter_.compare_exchange_strong(expected, -1)) {
    return std::unexpected(vault_busy_error());
  }
  return GateGuard(shared_from_this(), GateGuard::Mode::exclusive);
}

std::optional<OpenVaultEntry> VaultSlot::entry() const {
  std::shared_lock lock(mutex_);
  return entry_;
}

std::shared_ptr<vault::Vault> VaultSlot::vault() const {
  std::shared_lock lock(mutex_);
  return entry_ ? entry_->vault : nullptr;
}

std::optional<OpenVaultEntry> VaultSlot::replace(std::optional<OpenVaultEntry> entry) {
  std::unique_lock lock(mutex_);
  // After the swap the parameter holds the old entry, so returning it keeps its handle from being
  // dropped under the lock.
  entry_.swap(entry);
  return entry;
}

VaultPathState VaultPathSlot::get() const {
  std::shared_lock lock(mutex_);
  return state_;
}

void VaultPathSlot::set(VaultPathState state) {
  std::unique_lock lock(mutex_);
  state_ = std::move(state);
}

std::expected<std::shared_ptr<vault::Vault>, CommandError> require_open_vault(
    const VaultSlot& slot) {
  auto v = slot.vault();
  if (!v) return std::unexpected(vault_not_open_error());
  return v;
}

std::shared_ptr<vault::Vault> current_vault(const VaultSlot& slot) { return slot.vault(); }

}  // namespace lorvex::gui
