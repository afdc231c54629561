// The interface through which services read a secret (an API key) from the system's secret
// store by service name and account. The desktop shell's secret store implements it (resolving
// password-manager references where configured); tests pass their own. A key never enters the
// vault or config.toml: a row names its entry only. What a caller receives it must not log,
// store or return beyond its own caller, and it wipes the text once it no longer needs it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::common {

// The service under which provider keys are kept; the account is the provider's id.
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

// The secret store where a service also keeps secrets of its own (the platform account's
// credential): reads as above, plus writing and deleting entries. The desktop shell's secret store
// implements it over the system's store; what is written is never logged or echoed.
class SecretStorage : public SecretReader {
 public:
  // Creates or replaces the entry.
  virtual std::expected<void, SecretReadError> write_secret(std::string_view service,
                                                            std::string_view account,
                                                            std::string_view secret) = 0;
  // Removes the entry; a missing entry counts as removed.
  virtual std::expected<void, SecretReadError> delete_secret(std::string_view service,
                                                             std::string_view account) = 0;
};

}  // namespace lorvex::common
