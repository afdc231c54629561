// Test support for platform clients: an in-memory secret store and a client of a loopback
// server whose account holds a bearer token.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "infra/common/secret_reader.h"
#include "infra/platform_client/platform_client.h"
#include "infra/platform_client/platform_credential.h"

namespace lorvex::platform_client::test {

// Secrets live in a map keyed by the pair of service and account, and each method locks the mutex
// before touching it. The switches affect only the overridden storage calls; stored and put go
// straight to the map, so a test can prepare or inspect entries while the store is failing.
// make_test_platform_client first puts a credential into the storage and then builds a client on a
// CredentialStore over that same storage, so a test keeping its pointer can count reads or change
// entries later.
class MemorySecretStorage final : public common::SecretStorage {
 public:
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view service, std::string_view account) const override {
    std::lock_guard lock(mutex_);
    // Counted before the switch is checked, so refused reads and reads of absent entries count
    // too.
    ++reads;
    if (fail_reads) return std::unexpected(common::SecretReadError{"store unavailable"});
    auto it = entries_.find({std::string(service), std::string(account)});
    // An absent entry is a successful read holding no value; the error is kept for a failing
    // store, so callers can tell the two apart.
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, common::SecretReadError> write_secret(std::string_view service,
                                                            std::string_view account,
                                                            std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (fail_writes) return std::unexpected(common::SecretReadError{"store unavailable"});
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  std::expected<void, common::SecretReadError> delete_secret(std::string_view service,
                                                             std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (fail_writes) return std::unexpected(common::SecretReadError{"store unavailable"});
    // The erase count is ignored, so deleting an absent entry succeeds.
    entries_.erase({std::string(service), std::string(account)});
    return {};
  }

  std::optional<std::string> stored(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string_view service, std::string_view account, std::string text) {
    std::lock_guard lock(mutex_);
    entries_[{std::string(service), std::string(account)}] = std::move(text);
  }

  bool fail_reads = false;
  bool fail_writes = false;
  // Mutable because read_secret is const yet has to count.
  mutable int reads = 0;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

inline constexpr std::string_view kTestAccount = "acct-1";

// Stores a bearer token (jwt credential) for the test account.
inline void store_test_token(MemorySecretStorage& storage, std::string token) {
  // Uses put, so the token is stored even when fail_writes is set, and it replaces an earlier
  // credential of the test account.
  storage.put(kAccountSecretService, kTestAccount,
              credential_json(PlatformCredential::jwt(std::move(token), std::nullopt)));
}

// A client of the server at `url` (a trailing "/" is dropped) whose account holds `token`.
inline SharedPlatformClient make_test_platform_client(
    std::string url, const std::shared_ptr<MemorySecretStorage>& storage,
    std::string token = "tok") {
  // The token goes in before the client is built, under the same account name the client is given.
  // A second call with the same storage overwrites the first call's token.
  store_test_token(*storage, std::move(token));
  auto client = make_platform_client(url, std::string(kTestAccount),
                                     std::make_shared<CredentialStore>(storage));
  // A failed construction becomes a null pointer and its error is dropped, so tests need to check
  // the result before using it.
  if (!client) return nullptr;
  (*client)->timeout = std::chrono::seconds(10);
  return *client;
}

}  // namespace lorvex::platform_client::test
