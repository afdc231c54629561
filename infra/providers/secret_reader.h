// How provider code reads a secret it does not own.
//
// A provider's API key never enters the vault or config.toml: the key is kept by the program's
// secret store under the service "com.corvane.lorvex.provider" with the provider's id as the
// account, and a vault row only names that entry by its id. Code that needs the key is handed
// a `SecretReader` and asks with the reference; what it receives it must not log, store or
// return beyond its caller.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::providers {

inline constexpr std::string_view kProviderSecretService = "com.corvane.lorvex.provider";

// Where a secret is kept: a service and an account.
struct SecretReference {
  std::string service;
  std::string account;
};

// The entry holding the key of the provider with this id.
inline SecretReference provider_secret_reference(std::string_view provider_id) {
  return SecretReference{std::string(kProviderSecretService), std::string(provider_id)};
}

// A failed read; `detail` names the cause when there is one (for example "op:locked_or_denied"
// or "op:cli_not_found" from the reference resolver). Never carries the secret.
struct SecretReadError {
  std::optional<std::string> detail;
};

class SecretReader {
 public:
  virtual ~SecretReader() = default;
  // The stored secret (a secret reference already resolved), none when nothing is stored, or
  // the failure.
  virtual std::expected<std::optional<std::string>, SecretReadError> read_secret(
      std::string_view service, std::string_view account) const = 0;
};

}  // namespace lorvex::providers
