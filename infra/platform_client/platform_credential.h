// The connected platform account's credential and the credential store that keeps it.
//
// A credential is a bearer token (jwt mode, with an optional refresh token) or an API key with
// its secret (hmac mode). It is move-only and overwrites its secret texts with zeros before their
// memory is released, so no copy of a secret outlives its use; callers load it afresh for every
// request.
//
// The store keeps one entry per account in the system's secret store under the service
// "com.corvane.lorvex.account", as compact JSON with the keys in this order: jwt mode `mode`,
// `token`, `refreshToken` (left out when there is none); hmac mode `mode`, `apiKey`, `secret`.
// The texts read or written are wiped before they are released; nothing here logs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/common/secret_reader.h"
#include "infra/platform_client/remote_error.h"

namespace lorvex::platform_client {

inline constexpr std::string_view kAccountSecretService = "com.corvane.lorvex.account";

enum class CredentialMode : std::uint8_t { jwt, hmac };

struct PlatformCredential {
  CredentialMode mode = CredentialMode::jwt;
  std::string token;                         // jwt
  std::optional<std::string> refresh_token;  // jwt
  std::string api_key;                       // hmac
  std::string secret;                        // hmac

  static PlatformCredential jwt(std::string token, std::optional<std::string> refresh_token);
  static PlatformCredential hmac(std::string api_key, std::string secret);

  PlatformCredential() = default;
  PlatformCredential(PlatformCredential&&) noexcept = default;
  PlatformCredential& operator=(PlatformCredential&&) noexcept = default;
  PlatformCredential(const PlatformCredential&) = delete;
  PlatformCredential& operator=(const PlatformCredential&) = delete;
  ~PlatformCredential();
};

// The stored JSON text of a credential (the caller wipes it after use).
std::string credential_json(const PlatformCredential& credential);
// The credential of a stored text; none for anything but the two documented shapes.
std::optional<PlatformCredential> parse_credential_json(std::string_view text);

class CredentialStore {
 public:
  explicit CredentialStore(std::shared_ptr<common::SecretStorage> storage)
      : storage_(std::move(storage)) {}

  // CREDENTIAL_EXPIRED when nothing is stored for the account, CREDENTIAL_STORE_UNAVAILABLE when
  // the store fails or holds an unreadable text.
  std::expected<PlatformCredential, RemoteErrorCode> load_credential(
      std::string_view account) const;
  // Creates or replaces the entry; CREDENTIAL_STORE_UNAVAILABLE when the store fails.
  std::expected<void, RemoteErrorCode> save_credential(std::string_view account,
                                                       const PlatformCredential& credential) const;
  // Done also when nothing was stored.
  std::expected<void, RemoteErrorCode> delete_credential(std::string_view account) const;

 private:
  std::shared_ptr<common::SecretStorage> storage_;
};

}  // namespace lorvex::platform_client
