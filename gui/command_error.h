// The failure record of every desktop command, `CommandError`, with the constructors the command
// families share: the plain and parameter-carrying forms, the configuration and vault error
// mappings, the worker-failure record and the one "not built" record that answers for command
// families this build does not have yet.
//
// A record carries its texts already rendered in the current display language (read once per
// record) and, beside them, the two message keys and the parameters, so the page can render the
// texts itself. Records are plain values, built on the failing command's thread.
//
// Secrets never go into a record: no constructor here copies an error's cause text into
// `params`, and the vault and configuration mappings drop the cause (database and I/O causes
// are written to the log file only).
#pragma once

#include <expected>
#include <initializer_list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/config/config_error.h"
#include "infra/config/global_config.h"
#include "infra/platform/secret_store.h"
#include "infra/vault/vault_error.h"

namespace lorvex::gui {

struct CommandError {
  std::string code;       // upper-case identifier: VAULT_NOT_OPEN, CONFIG_SAVE_FAILED, ...
  std::string message;    // the text of message_key with params filled in
  std::string next_step;  // the text of next_step_key with params filled in
  bool retryable = false;
  std::string message_key;
  std::string next_step_key;
  std::map<std::string, std::string> params;  // placeholder values for both keys

  bool operator==(const CommandError&) const = default;
};

using CommandParams = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Renders both keys in the current display language with `params`.
CommandError command_error(std::string_view code, std::string_view message_key,
                           std::string_view next_step_key, bool retryable,
                           CommandParams params = {});

// A message key with parameters, for a page to render (the `LocalizedMessage` of results).
struct LocalizedMessage {
  std::string message_key;
  std::map<std::string, std::string> params;
  bool operator==(const LocalizedMessage&) const = default;
};
LocalizedMessage message_ref(std::string_view key);
nlohmann::json localized_message_json(const LocalizedMessage& message);

// The JSON object of a record: all seven keys, `params` an object of strings ({} when empty).
nlohmann::json serialize_command_error(const CommandError& error);

// --- Records shared by all command families -------------------------------------------------

// The answer of every command whose family this build does not have yet: COMMAND_NOT_BUILT,
// not retryable, the command's name as parameter `command`.
inline constexpr std::string_view kCommandNotBuilt = "COMMAND_NOT_BUILT";
CommandError command_not_built_error(std::string_view command);

// IPC_WORKER_FAILED with the command's own message key and the shared worker-failure next step
// (or the one given); retryable.
CommandError worker_failed_error(std::string_view message_key);
CommandError worker_failed_error(std::string_view message_key, std::string_view next_step_key);

CommandError vault_busy_error();      // VAULT_BUSY, not retryable
CommandError vault_not_open_error();  // VAULT_NOT_OPEN, retryable
// IO_ERROR with the shared file-system texts; retryable.
CommandError io_error_record();
// INVALID_INPUT with `message_key` and the shared next step; not retryable.
CommandError invalid_input_error(std::string_view message_key, CommandParams params = {});

// --- Configuration ---------------------------------------------------------------------------

// CONFIG_LOAD_FAILED / CONFIG_SAVE_FAILED (the cause is dropped), INVALID_INPUT with `reason`:
// the configuration error's message in the interface language, naming the key and the reason.
CommandError config_load_error();
CommandError config_save_error(const config::ConfigError& cause);
CommandError invalid_config_input_error(const config::ConfigError& cause);

// The configuration a command works with: the built-in defaults when `config_file_in_use` is
// false (the disk is not touched); else config.toml, with an empty `performance.gpu_device_id`
// filled (in the copy only) from the process-wide default GPU device.
std::expected<config::GlobalConfig, CommandError> load_config_for_command(bool config_file_in_use);

// The process-wide default GPU device, decided once from the adapter list: the first selectable
// discrete adapter, else the first selectable one; empty when there is none.
const std::string& default_gpu_device_id();

// --- Secrets ---------------------------------------------------------------------------------

// OP_CLI_NOT_FOUND (not retryable) and OP_LOCKED_OR_DENIED for the resolver's two fixed messages,
// KEYCHAIN_ERROR for anything else; the error's own text never reaches the record.
CommandError secret_error_to_command_error(const platform::SecretError& error);

// --- Vault errors ----------------------------------------------------------------------------

// One record per vault error kind. Database and I/O causes are written to the log file first
// ("vault database" / "vault io"); an invalid operation picks its message key by its code.
CommandError map_vault_error(const vault::VaultError& error);

// The message key of an invalid operation's code: backend.operation.<code in lower case> for the
// known codes (exact, case-sensitive), else the generic invalid-operation key.
std::string_view invalid_operation_message_key(std::string_view code);
// The known codes, in table order.
std::vector<std::string_view> known_invalid_operation_codes();

}  // namespace lorvex::gui
