// What a command body receives and returns.
//
// Arguments: one JSON object whose keys are camelCase. The dispatcher decodes it into the
// command's argument struct (gui/command_arguments.h) with `ArgDecoder`, from the row's key list
// (gui/command_list.def), before the body runs. A required key that is missing, or a value of
// the wrong JSON type, is the shell's plain text rejection "invalid args `{key}` for command
// `{command}`: {reason}" (not a CommandError); a broken rule (a blank id, too many items, ...)
// is the CommandError the row names. An optional key that is absent or null reads as nothing;
// unknown keys are ignored. `CommandArgs` is the reader underneath, also handed to the
// hand-written bodies that tests install.
//
// Results: the command's JSON value (a JSON binary value for a command that answers raw bytes:
// the bridges hand it to the page as an ArrayBuffer), or a `Rejection`: a `CommandError` record
// (serialised as the seven-key object) or a shell text (serialised as a JSON string).
//
// The header only declares JSON (json_fwd): it is included wherever commands are named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/command_error.h"
#include "gui/command_table.h"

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
// The record of a rule of the table.
CommandError arg_error(const ArgError& error);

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
  std::expected<double, Rejection> number(std::string_view key) const;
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

// Fills a command's argument struct from its argument object, one field per key of the row, in
// row order (see `decode_arguments` in gui/command_handler.h). The first pass reads every
// field's value with its type; the second applies the row's rules key by key (trimming, blank
// and empty checks, limits). The first failure is kept and ends the decoding.
class ArgDecoder {
 public:
  ArgDecoder(const CommandSpec& spec, const nlohmann::json& object);

  void read(std::string& field);
  void read(std::optional<std::string>& field);
  void read(bool& field);
  void read(std::optional<bool>& field);
  void read(std::int64_t& field);
  void read(std::optional<std::int64_t>& field);
  void read(double& field);
  void read(std::optional<double>& field);
  void read(std::vector<std::string>& field);
  void read(std::optional<std::vector<std::string>>& field);
  void read(nlohmann::json& field);
  void read(std::optional<nlohmann::json>& field);

  // Starts the second pass.
  void start_rules();
  void apply_rules(std::string& field);
  void apply_rules(std::optional<std::string>& field);
  void apply_rules(std::vector<std::string>& field);
  void apply_rules(std::optional<std::vector<std::string>>& field);
  // Booleans, numbers and JSON values have no rules.
  template <class T>
  void apply_rules(T&) {
    (void)next();
  }

  bool failed() const { return error_.has_value(); }
  std::optional<Rejection> take_error() { return std::move(error_); }

 private:
  // The declared row (ArgSpec) of the next field, or nullptr once failed. In the first pass `type`
  // is the one the field's C++ type stands for: a row and a struct that disagree end the program.
  const ArgSpec* next(std::optional<ArgType> type = std::nullopt);
  template <class T>
  void keep(std::expected<T, Rejection> read, T& field);

  CommandArgs reader_;
  std::span<const ArgSpec> args_;
  std::size_t index_ = 0;
  std::optional<Rejection> error_;
};

}  // namespace lorvex::gui
