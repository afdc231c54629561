// Setting one configuration key from text: the single place where ranges and choices of the
// settings are enforced (reading the file only checks kinds).
//
// The value is trimmed of Unicode white space before every rule; the key is matched exactly
// (case, spacing, segment order). A refusal leaves the record unchanged and carries the key as
// given and a reason message key; the value itself is never put into an error. Keys that would
// hold a secret are refused whatever the value, and no key outside the table can be set, so no
// secret can reach config.toml through here. The setter changes the record in memory only; its
// callers save afterwards.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "infra/config/config_error.h"
#include "infra/config/global_config.h"

namespace lorvex::config {

// UnknownKey for a key outside the table (the empty key included); InvalidValue with the key
// and the reason for a refused value.
std::expected<void, ConfigError> set_config_value(GlobalConfig& config, std::string_view key,
                                                  std::string_view value);

// Every key the setter knows, other names and the always-refused secret keys included, in
// table order.
std::span<const std::string_view> settable_config_keys();

// The sections the desktop program owns, which the command-line program must not change: a key
// beginning with "embedding.", "rerank.", "performance.", "chat.", "web_search.", "decision.",
// "speech.", "storage." or "mcp_rag." (byte for byte).
bool is_managed_by_gui_key(std::string_view key);

// The command-line program's check before it sets a key: ManagedByGui for those keys.
std::expected<void, ConfigError> check_terminal_settable_key(std::string_view key);

}  // namespace lorvex::config
