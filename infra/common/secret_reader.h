// The interface through which services read a secret (an API key) from the system's secret
// store by service name and account. The desktop shell's secret store implements it (resolving
// password-manager references where configured); tests pass their own. Callers wipe the text
// they received once they no longer need it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::common {

// The service under which provider keys are kept; the account is the provider's id.
inline constexpr std::string_view kProviderSecretService = "com.corvane.lorvex.provider";

class SecretReader {
 public:
  virtual ~SecretReader() = default;
  // The secret, none when nothing is stored, or a failure text.
  virtual std::expected<std::optional<std::string>, std::string> read_secret(
      std::string_view service, std::string_view account) = 0;
};

}  // namespace lorvex::common
