// Constructors and message keys of ConfigError.
#include "infra/config/config_error.h"

#include <fmt/format.h>

namespace lorvex::config {

// Fills only the kind and the detail; key, reason and position stay empty.
ConfigError io_error(std::string detail) {
  ConfigError e;
  e.kind = ConfigErrorKind::Io;
  e.detail = std::move(detail);
  return e;
}

// The detail is set for code that reads the field; describe_config_error prints its own fixed
// sentence for this kind.
ConfigError directory_unavailable_error() {
  ConfigError e;
  e.kind = ConfigErrorKind::DirectoryUnavailable;
  e.detail = "the application home directory could not be determined";
  return e;
}

// The key is copied into the error, so the caller's view need not outlive the call.
ConfigError unknown_key_error(std::string_view key) {
  ConfigError e;
  e.kind = ConfigErrorKind::UnknownKey;
  e.key = key;
  return e;
}

// reason_key is a catalogue key, not a finished sentence; config_error_message marks it so that it
// gets looked up.
ConfigError invalid_value_error(std::string_view key, std::string_view reason_key) {
  ConfigError e;
  e.kind = ConfigErrorKind::InvalidValue;
  e.key = key;
  e.reason = reason_key;
  return e;
}

ConfigError managed_by_gui_error(std::string_view key) {
  ConfigError e;
  e.kind = ConfigErrorKind::ManagedByGui;
  e.key = key;
  return e;
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when a kind is added.
ConfigErrorMessage config_error_message(const ConfigError& error) {
  switch (error.kind) {
    case ConfigErrorKind::Io:
      return {"common.config.io_failed", {}};
    case ConfigErrorKind::TomlSerialize:
      return {"common.config.serialize_failed", {}};
    // Both kinds show the user the same message; only describe_config_error tells a failed read
    // from a failed edit.
    case ConfigErrorKind::TomlDeserialize:
    case ConfigErrorKind::TomlEdit:
      return {"common.config.deserialize_failed", {}};
    case ConfigErrorKind::DirectoryUnavailable:
      return {"common.config.directory_unavailable", {}};
    case ConfigErrorKind::UnknownKey:
      return {"common.config.unknown_key", {{"key", error.key, false}}};
    case ConfigErrorKind::InvalidValue:
      // The two flags differ: the configuration key is inserted literally, while the reason must
      // first be turned into text in the interface language.
      return {"common.config.invalid_value",
              {{"key", error.key, false}, {"reason", error.reason, true}}};
    case ConfigErrorKind::ManagedByGui:
      return {"common.config.managed_by_gui", {{"key", error.key, false}}};
  }
  // Reached only when kind holds a value outside the enumeration; the result still has a usable
  // key.
  return {"common.config.io_failed", {}};
}

std::string describe_config_error(const ConfigError& error) {
  auto where = [&]() -> std::string {
    std::string s;
    if (!error.key_path.empty()) s += fmt::format(" at `{}`", error.key_path);
    if (error.line) {
      s += fmt::format(" (line {}", *error.line);
      if (error.column) s += fmt::format(", column {}", *error.column);
      s += ")";
    }
    return s;
  };
  switch (error.kind) {
    case ConfigErrorKind::Io:
      return fmt::format("configuration I/O failed: {}", error.detail);
    case ConfigErrorKind::TomlSerialize:
      return fmt::format("configuration could not be written as TOML: {}", error.detail);
    case ConfigErrorKind::TomlDeserialize:
      return fmt::format("configuration could not be read: {}{}", error.detail, where());
    case ConfigErrorKind::TomlEdit:
      return fmt::format("configuration file is not valid TOML: {}{}", error.detail, where());
    case ConfigErrorKind::DirectoryUnavailable:
      return "configuration directory is unavailable";
    case ConfigErrorKind::UnknownKey:
      return fmt::format("unknown configuration key: {}", error.key);
    // The reason appears as its raw message key, since no catalogue lookup takes place here.
    case ConfigErrorKind::InvalidValue:
      return fmt::format("invalid value for configuration key {} ({})", error.key, error.reason);
    case ConfigErrorKind::ManagedByGui:
      return fmt::format("configuration key {} is managed by the desktop program", error.key);
  }
  return "configuration error";
}

}  // namespace lorvex::config
