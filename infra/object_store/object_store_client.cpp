// Storage profile checks and the ready client: see object_store_client.h.
#include "infra/object_store/object_store_client.h"

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/config/url_checks.h"

namespace lorvex::object_store {
namespace {

StorageError invalid_profile(std::string reason) {
  StorageError e{StorageError::Kind::ProfileInvalid};
  e.reason = std::move(reason);
  return e;
}

std::string_view trim(std::string_view v) { return helpers::trim_white_space(v); }

// ASCII letters, digits and "-.:[]" only: a port and a bracketed IPv6 literal pass; user
// information, an underscore, a space or any non-ASCII byte do not.
bool is_plain_host(std::string_view host) {
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

const std::shared_ptr<const ObjectStoreSigner>& signer_for(config::StorageProviderKind kind) {
  static const std::shared_ptr<const ObjectStoreSigner> s3 = std::make_shared<S3Signer>();
  static const std::shared_ptr<const ObjectStoreSigner> oss = std::make_shared<OssSigner>();
  return kind == config::StorageProviderKind::AwsS3 ? s3 : oss;
}

}  // namespace

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept : text_(std::move(other.text_)) {
  other.wipe();
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { wipe(); }

void SecretBuffer::wipe() { helpers::wipe_string_capacity(text_); }

std::expected<std::string, StorageError> storage_request_host(
    const config::StorageProfile& profile) {
  const std::string_view endpoint = helpers::endpoint_host(profile.endpoint);
  if (profile.provider == config::StorageProviderKind::AwsS3) {
    if (!endpoint.empty()) {
      if (!is_plain_host(endpoint))
        return std::unexpected(invalid_profile("endpoint is not a plain host"));
      return profile.bucket + "." + std::string(endpoint);
    }
    const std::string_view region = trim(profile.region);
    if (region.empty()) return std::unexpected(invalid_profile("region is empty"));
    return profile.bucket + ".s3." + std::string(region) + std::string(kAwsS3Domain);
  }
  if (endpoint.empty()) return std::unexpected(invalid_profile("endpoint is empty"));
  if (!is_plain_host(endpoint))
    return std::unexpected(invalid_profile("endpoint is not a plain host"));
  return profile.bucket + "." + std::string(endpoint);
}

std::string storage_signing_region(const config::StorageProfile& profile) {
  const std::string_view region = trim(profile.region);
  if (profile.provider == config::StorageProviderKind::AwsS3) {
    return region.empty() ? std::string("us-east-1") : std::string(region);
  }
  if (!region.empty()) {
    return std::string(region.size() >= 4 && region.starts_with("oss-") ? region.substr(4)
                                                                        : region);
  }
  // Derived from the endpoint's first label: "oss-cn-hangzhou-internal" signs as "cn-hangzhou".
  const std::string_view host = helpers::endpoint_host(profile.endpoint);
  std::string_view label = host.substr(0, host.find('.'));
  if (label.size() < 4) return std::string(label);
  const bool internal = label.ends_with("-internal");
  if (label.starts_with("oss-")) label.remove_prefix(4);
  if (label.size() >= 9 && internal) label.remove_suffix(9);
  return std::string(label);
}

std::expected<ObjectStoreClient, StorageError> validate_storage_profile(
    config::StorageProfile profile, SecretBuffer secret, std::optional<std::string> proxy) {
  // `secret` is wiped by its destructor on every early return.
  if (trim(profile.bucket).empty()) return std::unexpected(invalid_profile("bucket is empty"));
  if (trim(profile.access_key_id).empty() || trim(secret.view()).empty()) {
    return std::unexpected(invalid_profile("credentials are empty"));
  }
  auto host = storage_request_host(profile);
  if (!host) return std::unexpected(std::move(host.error()));
  std::string region = storage_signing_region(profile);
  std::optional<std::string> chosen_proxy;
  if (proxy) {
    const std::string_view p = trim(*proxy);
    if (!p.empty()) {
      if (!config::parse_proxy_url(p)) return std::unexpected(invalid_profile("proxy is invalid"));
      chosen_proxy = std::string(p);
    }
  }
  ObjectStoreClient client;
  client.signer = signer_for(profile.provider);
  client.profile = std::move(profile);
  client.secret = std::move(secret);
  client.host = std::move(*host);
  client.region = std::move(region);
  client.proxy = std::move(chosen_proxy);
  return client;
}

}  // namespace lorvex::object_store
