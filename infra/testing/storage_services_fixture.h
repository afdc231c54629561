// Test support of the storage services: a configuration kept in memory (loads and saves counted,
// each able to fail) and a secret store over a memory backend.
#pragma once

#include <memory>

#include "infra/storage/storage_access.h"
#include "infra/testing/memory_secret_backend_fixture.h"

namespace lorvex::storage::test {

struct ServicesFixture {
  config::GlobalConfig config;
  bool fail_load = false;
  bool fail_save = false;
  int loads = 0;
  int saves = 0;
  std::shared_ptr<lorvex::testing::MemorySecretBackend> backend =
      std::make_shared<lorvex::testing::MemorySecretBackend>();
  std::shared_ptr<platform::SecretStore> secrets = lorvex::testing::memory_secret_store(backend);

  StorageServices services() {
    StorageServices s;
    s.load_config = [this]() -> StorageResult<config::GlobalConfig> {
      ++loads;
      if (fail_load) return std::unexpected(StorageFailure::of(StorageFailure::Kind::ConfigLoad));
      return config;
    };
    s.save_config = [this](const config::GlobalConfig& c) -> StorageResult<void> {
      if (fail_save) return std::unexpected(StorageFailure::of(StorageFailure::Kind::ConfigSave));
      ++saves;
      config = c;
      return {};
    };
    s.secrets = secrets.get();
    return s;
  }

  std::optional<std::string> secret_of(std::string_view id) const {
    return backend->entry(common::kProviderSecretService, storage_secret_account(id));
  }
  void store_secret(std::string_view id, std::string_view secret) {
    (void)secrets->set(common::kProviderSecretService, storage_secret_account(id), secret);
  }
};

}  // namespace lorvex::storage::test
