// Reading one configuration key as text, by the same dotted names (and other names) the setter
// accepts. Secret-bearing keys are refused whatever is stored, so no secret can be printed
// through here; an unknown key is an error, never an empty value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/config/config_error.h"
#include "infra/config/global_config.h"

namespace lorvex::cli::commands {

// The value's text (booleans as true/false, numbers in decimal, lists as JSON arrays), nothing
// for an optional value that is unset; UnknownKey, or InvalidValue with the sensitive-value
// reason for `secret`, `api_key`, `password`, `server.secret` and `provider.api_key`.
std::expected<std::optional<std::string>, config::ConfigError> get_config_value(
    const config::GlobalConfig& config, std::string_view key);

}  // namespace lorvex::cli::commands
