// What every storage and backup service shares: the failure record, the services they are
// handed (how the configuration is loaded and saved, the secret store), and the steps that lead
// from a profile id to a ready client: the profile looked up by id, its secret read, the proxy
// chosen and the client built.
//
// Order of failures of `open_storage_client`: a configuration that cannot be read, then a
// missing profile, then a missing secret (or a failing store), then a profile the client check
// refuses. A secret is held in a `SecretBuffer` from the moment it is read, so it is wiped on
// every way out, and no failure record carries it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/object_store/object_store_client.h"
#include "infra/platform/secret_store.h"
#include "infra/vault/vault_error.h"

namespace lorvex::storage {

struct StorageFailure {
  enum class Kind : std::uint8_t {
    ConfigLoad,
    ConfigSave,
    ProfileNotFound,
    SecretRequired,
    KeychainUnavailable,
    InvalidInput,               // a refused profile or settings record
    EndpointChangeUnconfirmed,  // a saved profile's endpoint changes without the confirmation
    NameDuplicate,
    BackupPathInvalid,  // the file a backup was asked to be written to
    Storage,            // `storage` holds the request's error
    Vault,              // `vault` holds the vault library's error
    VaultNotOpen,
    Io,
    UploadFailed,  // `detail` holds the upload's failure text
  };
  Kind kind;
  std::optional<object_store::StorageError> storage;
  std::optional<vault::VaultError> vault;
  std::string detail;

  static StorageFailure of(Kind kind) { return StorageFailure{kind, {}, {}, {}}; }
  static StorageFailure of(object_store::StorageError error) {
    return StorageFailure{Kind::Storage, std::move(error), {}, {}};
  }
  static StorageFailure of(vault::VaultError error) {
    return StorageFailure{Kind::Vault, {}, std::move(error), {}};
  }
};

template <class T>
using StorageResult = std::expected<T, StorageFailure>;

// How the services reach the configuration and the secrets. `load_config` fails with ConfigLoad,
// `save_config` with ConfigSave.
struct StorageServices {
  std::function<StorageResult<config::GlobalConfig>()> load_config;
  std::function<StorageResult<void>(const config::GlobalConfig&)> save_config;
  platform::SecretStore* secrets = nullptr;  // never null
};

// The credential store account of a profile's secret: "storage-" followed by the id unchanged.
std::string storage_secret_account(std::string_view profile_id);

inline constexpr std::uint64_t kMiB = 1'048'576;
// `max_upload_mb` as it is used: 0 counts as 1, above 2048 as 2048.
std::uint64_t effective_upload_limit_mib(std::uint64_t max_upload_mb);

// The first profile whose id equals `id` byte for byte.
const config::StorageProfile* profile_with_id(const config::GlobalConfig& config,
                                              std::string_view id);

// The configuration loaded and the profile with `id` copied from it (ProfileNotFound).
StorageResult<config::StorageProfile> find_storage_profile(const StorageServices& services,
                                                           std::string_view id);

// The profile's secret as stored (a reference resolved): SecretRequired when there is none or it
// is blank, KeychainUnavailable when the store fails.
StorageResult<object_store::SecretBuffer> read_storage_secret(const common::SecretReader& secrets,
                                                              std::string_view id);

// `network.proxy` when it is not blank, else `web_search.serper_proxy` when that is not, else
// none.
std::optional<std::string> storage_proxy(const config::GlobalConfig& config);

// The configuration loaded again, the profile found again, its secret read and its client built.
StorageResult<object_store::ObjectStoreClient> open_storage_client(const StorageServices& services,
                                                                   std::string_view id);

}  // namespace lorvex::storage
