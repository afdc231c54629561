// A secret backend in memory for tests of services that keep secrets: entries in a map, and
// switches that make reads or writes fail as a locked or broken store would.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "infra/platform/secret_store.h"

namespace lorvex::testing {

class MemorySecretBackend final : public platform::SecretBackend {
 public:
  std::expected<std::string, platform::SecretError> read(std::string_view service,
                                                         std::string_view account) override {
    if (fail_reads) return std::unexpected(platform::SecretError::other("store is locked"));
    std::lock_guard lock(mutex_);
    const auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::unexpected(platform::SecretError::not_found());
    return it->second;
  }
  std::expected<void, platform::SecretError> write(std::string_view service,
                                                   std::string_view account,
                                                   std::string_view secret) override {
    if (fail_writes) return std::unexpected(platform::SecretError::other("store is read-only"));
    std::lock_guard lock(mutex_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  std::expected<void, platform::SecretError> remove(std::string_view service,
                                                    std::string_view account) override {
    if (fail_writes) return std::unexpected(platform::SecretError::other("store is read-only"));
    std::lock_guard lock(mutex_);
    if (entries_.erase({std::string(service), std::string(account)}) == 0) {
      return std::unexpected(platform::SecretError::not_found());
    }
    return {};
  }
  std::string_view kind() const override { return "memory"; }

  // The stored text of an entry, or nothing.
  std::optional<std::string> entry(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  std::atomic<bool> fail_reads{false};
  std::atomic<bool> fail_writes{false};

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// A store over a fresh memory backend whose reference tool never exists.
inline std::shared_ptr<platform::SecretStore> memory_secret_store(
    std::shared_ptr<MemorySecretBackend> backend) {
  platform::SecretStoreOptions options;
  options.tool_candidates = {"/nonexistent/op-for-tests"};
  return std::make_shared<platform::SecretStore>(std::move(backend), std::move(options));
}

}  // namespace lorvex::testing
