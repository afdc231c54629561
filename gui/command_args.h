// What a command body receives and returns.
//
// Arguments: one JSON object whose keys are camelCase. `CommandArgs` reads one argument at a
// time; a required key that is missing, or a value of the wrong JSON type, is the shell's plain
// text rejection "invalid args `{key}` for command `{command}`: {reason}" (not a CommandError).
// An optional key that is absent or null reads as nothing; unknown keys are ignored.
//
// Results: the command's JSON value (a JSON binary value for a command that answers raw bytes:
// the bridges hand it to the page as an ArrayBuffer), or a `Rejection`: a `CommandError` record
// (serialised as the seven-key object) or a shell text (serialised as a JSON string).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/command_error.h"

namespace lorvex::gui {

class Rejection {
 public:
  Rejection(CommandError error) : value_(std::move(error)) {}  // NOLINT: implicit by design
  static Rejection text(std::string text) { return Rejection(std::move(text), 0); }

  bool is_error() const { return std::holds_alternative<CommandError>(value_); }
  const CommandError* error() const { return std::get_if<CommandError>(&value_); }
  const std::string* shell_text() const { return std::get_if<std::string>(&value_); }
  // The JSON value the page's call is rejected with.
  nlohmann::json to_json() const;

 private:
  Rejection(std::string text, int) : value_(std::move(text)) {}
  std::variant<CommandError, std::string> value_;
};

using CommandResult = std::expected<nlohmann::json, Rejection>;

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);
// "command {command} missing required key {key}".
std::string missing_key_reason(std::string_view command, std::string_view key);

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& object)
      : command_(command), object_(object) {}

  std::string_view command() const { return command_; }
  const nlohmann::json& object() const { return object_; }

  std::expected<std::string, Rejection> string(std::string_view key) const;
  std::expected<std::optional<std::string>, Rejection> optional_string(std::string_view key) const;
  std::expected<bool, Rejection> boolean(std::string_view key) const;
  std::expected<std::optional<bool>, Rejection> optional_boolean(std::string_view key) const;
  std::expected<std::int64_t, Rejection> integer(std::string_view key) const;
  std::expected<std::optional<std::int64_t>, Rejection> optional_integer(
      std::string_view key) const;
  std::expected<std::optional<double>, Rejection> optional_number(std::string_view key) const;
  std::expected<std::vector<std::string>, Rejection> string_list(std::string_view key) const;
  std::expected<std::optional<std::vector<std::string>>, Rejection> optional_string_list(
      std::string_view key) const;
  // Any JSON value (required, may not be null) / any value or nothing.
  std::expected<nlohmann::json, Rejection> value(std::string_view key) const;
  std::expected<std::optional<nlohmann::json>, Rejection> optional_value(
      std::string_view key) const;

 private:
  // The value under `key`, nullptr when absent or null.
  const nlohmann::json* find(std::string_view key) const;
  Rejection missing(std::string_view key) const;
  Rejection wrong_type(std::string_view key, const nlohmann::json& found,
                       std::string_view expected) const;

  std::string_view command_;
  const nlohmann::json& object_;
};

}  // namespace lorvex::gui
