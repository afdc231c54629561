// The shared steps of the storage services: see storage_access.h.
#include "infra/storage/storage_access.h"

#include <algorithm>

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::storage {

using Kind = StorageFailure::Kind;

// Opening a client loads the configuration, finds the profile by id, reads its secret under an
// account name derived from that id, picks a proxy, and passes all of it to validation. Each step
// returns its own failure and stops the chain. The account name built here must stay stable,
// because secrets stored under another name would no longer be found.
std::string storage_secret_account(std::string_view profile_id) {
  return "storage-" + std::string(profile_id);
}

std::uint64_t effective_upload_limit_mib(std::uint64_t max_upload_mb) {
  return std::clamp<std::uint64_t>(max_upload_mb, 1, 2048);
}

// The result points into `config` and is valid only while that object and its profile list stay
// unchanged. With duplicate ids the first one wins.
const config::StorageProfile* profile_with_id(const config::GlobalConfig& config,
                                              std::string_view id) {
  for (const auto& p : config.storage.profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

StorageResult<config::StorageProfile> find_storage_profile(const StorageServices& services,
                                                           std::string_view id) {
  auto config = services.load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  const config::StorageProfile* found = profile_with_id(*config, id);
  if (!found) return std::unexpected(StorageFailure::of(Kind::ProfileNotFound));
  // Returned as a copy, because the configuration it was found in dies with this call.
  return *found;
}

StorageResult<object_store::SecretBuffer> read_storage_secret(const common::SecretReader& secrets,
                                                              std::string_view id) {
  auto read = secrets.read_secret(common::kProviderSecretService, storage_secret_account(id));
  // The outer result tells whether the secret store could be read, the inner optional whether it
  // holds an entry, so the two cases get different failures.
  if (!read) return std::unexpected(StorageFailure::of(Kind::KeychainUnavailable));
  if (!*read) return std::unexpected(StorageFailure::of(Kind::SecretRequired));
  object_store::SecretBuffer secret(std::move(**read));
  helpers::wipe_string_capacity(**read);  // what a short text leaves behind when moved
  // A secret of white space alone counts as missing, but one that passes is returned untrimmed.
  if (helpers::trim_white_space(secret.view()).empty()) {
    return std::unexpected(StorageFailure::of(Kind::SecretRequired));
  }
  return secret;
}

std::optional<std::string> storage_proxy(const config::GlobalConfig& config) {
  const auto usable = [](const std::optional<std::string>& value) {
    return value && !helpers::trim_white_space(*value).empty();
  };
  // The network proxy wins over the search proxy; a blank value is skipped as if unset.
  if (usable(config.network.proxy)) return config.network.proxy;
  if (usable(config.web_search.serper_proxy)) return config.web_search.serper_proxy;
  return std::nullopt;
}

StorageResult<object_store::ObjectStoreClient> open_storage_client(const StorageServices& services,
                                                                   std::string_view id) {
  // Loaded here rather than through find_storage_profile, since the proxy must come from the same
  // configuration as the profile.
  auto config = services.load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  const config::StorageProfile* found = profile_with_id(*config, id);
  if (!found) return std::unexpected(StorageFailure::of(Kind::ProfileNotFound));
  // Read only once the profile is known, so an unknown id fails without touching the secret store.
  auto secret = read_storage_secret(*services.secrets, id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto client =
      object_store::validate_storage_profile(*found, std::move(*secret), storage_proxy(*config));
  if (!client) return std::unexpected(StorageFailure::of(std::move(client.error())));
  return std::move(*client);
}

}  // namespace lorvex::storage
