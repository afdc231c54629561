// A ready object-storage client for one storage profile: the host every request goes to (the
// bucket in front, virtual-host style), the signing region, the HTTP settings and the signer of
// the profile's provider. Built per command by `validate_storage_profile`, which is also the
// check that saving and testing a profile go through. The secret key is held in a buffer that is
// wiped when it is released, and never appears in an error text.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/chat/enumeration_words.h"
#include "infra/config/global_config.h"
#include "infra/object_store/request_signing.h"

namespace lorvex::object_store {

using StorageError = chat::ObjectStorageError;

// A text whose bytes (its whole capacity) are overwritten with zeros when it is released or
// replaced. Move-only, so no unwiped copy is made by accident.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string text) : text_(std::move(text)) {}
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  std::string_view view() const { return text_; }
  void wipe();

 private:
  std::string text_;
};

// The public domain of AWS S3's regional virtual-hosted endpoints.
inline constexpr std::string_view kAwsS3Domain = ".amazonaws.com";

// The request host of a profile by its provider's rule, or `ProfileInvalid`.
std::expected<std::string, StorageError> storage_request_host(
    const config::StorageProfile& profile);
// The signing region of a profile by its provider's rule.
std::string storage_signing_region(const config::StorageProfile& profile);

struct ObjectStoreClient {
  config::StorageProfile profile;
  SecretBuffer secret;
  std::string host;
  std::string region;
  // The HTTP settings of every request of this client.
  std::optional<std::string> proxy;  // absent: a direct connection
  std::shared_ptr<const ObjectStoreSigner> signer;
};

// Checks the profile (bucket, credentials, host, region, proxy; the first failure is returned)
// and builds its client. On failure the secret is wiped before the function returns.
std::expected<ObjectStoreClient, StorageError> validate_storage_profile(
    config::StorageProfile profile, SecretBuffer secret, std::optional<std::string> proxy);

}  // namespace lorvex::object_store
