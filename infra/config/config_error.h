// `ConfigError`: the one error of loading, saving and setting the configuration, and the message
// key (with its parameters) that each variant is shown with.
//
// The error never carries a value the user gave: `UnknownKey`, `InvalidValue` and
// `ManagedByGui` hold the key (and a reason message key), so a refused secret cannot reach a
// log or a dialog through it. `detail` holds the system's or the parser's English description
// for `Io`, `TomlSerialize`, `TomlDeserialize` and `TomlEdit`; it is for logs and is not part of
// the message shown to the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::config {

enum class ConfigErrorKind : std::uint8_t {
  Io,
  TomlSerialize,
  TomlDeserialize,
  TomlEdit,
  DirectoryUnavailable,
  UnknownKey,
  InvalidValue,
  ManagedByGui,
};

struct ConfigError {
  ConfigErrorKind kind = ConfigErrorKind::Io;
  std::string key;     // UnknownKey, InvalidValue, ManagedByGui
  std::string reason;  // InvalidValue: a message key of the common catalogue part
  std::string detail;  // Io / Toml*: what failed, in English (for logs)
  // TomlDeserialize / TomlEdit: where in the text the fault is (1-based), and the dotted key
  // path of the offending value when there is one.
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::string key_path;
};

ConfigError io_error(std::string detail);
ConfigError directory_unavailable_error();
ConfigError unknown_key_error(std::string_view key);
// The refusal of a value: the key as given and the reason's message key.
ConfigError invalid_value_error(std::string_view key, std::string_view reason_key);
ConfigError managed_by_gui_error(std::string_view key);

// One placeholder of a message. When `value_is_message_key` is set, the value is itself a message
// key whose text (in the current interface language) fills the placeholder.
struct MessageParam {
  std::string name;
  std::string value;
  bool value_is_message_key = false;
};

struct ConfigErrorMessage {
  std::string key;
  std::vector<MessageParam> params;
};

// Io "common.config.io_failed"; TomlSerialize "common.config.serialize_failed"; TomlDeserialize
// and TomlEdit "common.config.deserialize_failed"; DirectoryUnavailable
// "common.config.directory_unavailable"; UnknownKey "common.config.unknown_key" {key};
// InvalidValue "common.config.invalid_value" {key} {reason: a message key}; ManagedByGui
// "common.config.managed_by_gui" {key}.
ConfigErrorMessage config_error_message(const ConfigError& error);

// An English one-line description for logs: the variant, the key, and the detail with its
// position. Never holds a value that was given to the setter.
std::string describe_config_error(const ConfigError& error);

}  // namespace lorvex::config
