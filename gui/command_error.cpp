// Command error records: see command_error.h.
#include "gui/command_error.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base/utf8.h"
#include "gui/app_log.h"
#include "infra/config/config_load.h"
#include "infra/engine/gpu_adapters.h"
#include "infra/i18n/format.h"
#include "infra/i18n/language.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

// The invalid-operation codes whose texts the catalogue holds, each with its key.
struct OperationKey {
  // Compared exactly, including case, with the code a vault error's operation carries.
  std::string_view code;
  std::string_view key;
};

// The size is written out and must follow the list. An extra entry does not compile, but a size
// larger than the list would leave trailing entries with an empty code and key, which an empty
// code would match and `known_invalid_operation_codes` would return.
constexpr std::array<OperationKey, 62> kOperationKeys{{
    {"DB_ERROR", "backend.operation.db_error"},
    {"PARSER_LIMIT", "backend.operation.parser_limit"},
    {"PARSER_EMPTY", "backend.operation.parser_empty"},
    {"PARSER_CORRUPT", "backend.operation.parser_corrupt"},
    {"PARSER_ARCHIVE", "backend.operation.parser_archive"},
    {"PARSER_ENCODING", "backend.operation.parser_encoding"},
    {"PARSER_FAILED", "backend.operation.parser_failed"},
    {"TABLE_TOO_LARGE", "backend.operation.table_too_large"},
    {"TABLE_TOO_MANY_COLUMNS", "backend.operation.table_too_many_columns"},
    {"TABLE_CELL_TOO_LONG", "backend.operation.table_cell_too_long"},
    {"LOCATION_ERROR", "backend.operation.location_error"},
    {"SOURCE_DATA_NOT_FOUND", "backend.operation.source_data_not_found"},
    {"BLOB_READ_ERROR", "backend.operation.blob_read_error"},
    {"COMMIT_ERROR", "backend.operation.commit_error"},
    {"STORAGE_ERROR", "backend.operation.storage_error"},
    {"SOURCE_CHANGED", "backend.operation.source_changed"},
    {"SOURCE_READ_FAILED", "backend.operation.source_read_failed"},
    {"SOURCE_LINK_UNVERIFIED", "backend.operation.source_link_unverified"},
    {"PROTECTED_SOURCE", "backend.operation.protected_source"},
    {"UNSUPPORTED_FORMAT", "backend.operation.unsupported_format"},
    {"SOURCE_TOO_LARGE", "backend.operation.source_too_large"},
    {"SOURCE_NOT_FOUND", "backend.operation.source_not_found"},
    {"DOCUMENT_SOURCE_NOT_FOUND", "backend.operation.document_source_not_found"},
    {"SOURCE_PATH_INVALID", "backend.operation.source_path_invalid"},
    {"SOURCE_NAME_MISSING", "backend.operation.source_name_missing"},
    {"SOURCE_IGNORED", "backend.operation.source_ignored"},
    {"SOURCE_ORIGINAL_RELEASED", "backend.operation.source_original_released"},
    {"SCAN_DIRECTORY_REQUIRED", "backend.operation.scan_directory_required"},
    {"SCAN_PROTECTED_DIRECTORY", "backend.operation.scan_protected_directory"},
    {"SCAN_LINK_BLOCKED", "backend.operation.scan_link_blocked"},
    {"VAULT_LOCKED", "backend.operation.vault_locked"},
    {"VAULT_PARENT_MISSING", "backend.operation.vault_parent_missing"},
    {"VERSION_NOT_FOUND", "backend.operation.version_not_found"},
    {"VERSION_KIND_INVALID", "backend.operation.version_kind_invalid"},
    {"VERSION_QUALITY_MISSING", "backend.operation.version_quality_missing"},
    {"ROLLBACK_TARGET_IS_HEAD", "backend.operation.rollback_target_is_head"},
    {"ACK_NOTHING_TO_CONFIRM", "backend.operation.ack_nothing_to_confirm"},
    {"ACK_NOT_LATEST_VERSION", "backend.operation.ack_not_latest_version"},
    {"SEARCH_QUERY_REQUIRED", "backend.operation.search_query_required"},
    {"CATEGORY_NAME_EMPTY", "backend.operation.category_name_empty"},
    {"CATEGORY_NAME_TOO_LONG", "backend.operation.category_name_too_long"},
    {"CATEGORY_NAME_RESERVED", "backend.operation.category_name_reserved"},
    {"CATEGORY_EXISTS", "backend.operation.category_exists"},
    {"CATEGORY_NOT_FOUND", "backend.operation.category_not_found"},
    {"CATEGORY_MERGE_SAME", "backend.operation.category_merge_same"},
    {"EDIT_DRAFT_NOT_FOUND", "backend.operation.edit_draft_not_found"},
    {"EDIT_DRAFT_BASE_MISSING", "backend.operation.edit_draft_base_missing"},
    {"EDIT_DRAFT_BASE_STALE", "backend.operation.edit_draft_base_stale"},
    {"EDIT_DRAFT_REVISION_CHANGED", "backend.operation.edit_draft_revision_changed"},
    {"OCR_INPUT_MISMATCH", "backend.operation.ocr_input_mismatch"},
    {"OCR_RESUME_MISMATCH", "backend.operation.ocr_resume_mismatch"},
    {"OCR_LEGACY_CONFIRMATION", "backend.operation.ocr_legacy_confirmation"},
    {"OCR_LEASE_OR_RETRY_LIMIT", "backend.operation.ocr_lease_or_retry_limit"},
    {"CLEAN_INPUT_MISMATCH", "backend.operation.clean_input_mismatch"},
    {"CLEAN_RESUME_MISMATCH", "backend.operation.clean_resume_mismatch"},
    {"CLEAN_LEASE_OR_RETRY_LIMIT", "backend.operation.clean_lease_or_retry_limit"},
    {"CONFIRMATION_INVALID", "backend.operation.confirmation_invalid"},
    {"PUSH_LEASE_LOST", "backend.operation.push_lease_lost"},
    {"PUSH_COMMIT_LEASE_LOST", "backend.operation.push_commit_lease_lost"},
    {"PUSH_RETRY_LIMIT", "backend.operation.push_retry_limit"},
    {"PUSH_LEASE_OR_CONFIRMATION", "backend.operation.push_lease_or_confirmation"},
    {"PUSH_LEGACY_CONFIRMATION", "backend.operation.push_legacy_confirmation"},
}};

// The message for a code that has no entry in the table, so an unknown code still gives the page a
// key.
constexpr std::string_view kGenericInvalidOperation =
    i18n::keys::backend::error::invalid_operation_b7638e8bac;

// A native path need not be valid UTF-8, while nlohmann::json by default throws when it dumps a
// string that is not. Paths are therefore converted before they become message parameters.
std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

}  // namespace

// The builder behind the other error functions here. It copies the parameters into the record,
// formats both texts at once in the current interface language, and stores the keys beside them. A
// later language change does not alter the texts of an existing record; the keys and parameters it
// carries are what a new rendering would need.
CommandError command_error(std::string_view code, std::string_view message_key,
                           std::string_view next_step_key, bool retryable, CommandParams params) {
  CommandError e;
  for (const auto& [name, value] : params) e.params.emplace(name, value);
  // The arguments are taken from the record's own parameters, so what is put into the texts is
  // what the page receives in `params`.
  std::vector<i18n::MessageArg> args;
  args.reserve(e.params.size());
  for (const auto& [name, value] : e.params) args.push_back({name, value});
  // Read once, so the message and the next step cannot end up in different languages if the
  // setting changes between the two calls.
  const i18n::Language language = i18n::current_language();
  // Both texts get the same arguments, so a next step may use the placeholders of its message.
  e.message = i18n::format_message(language, message_key, args);
  e.next_step = i18n::format_message(language, next_step_key, args);
  e.code = std::string(code);
  e.message_key = std::string(message_key);
  e.next_step_key = std::string(next_step_key);
  e.retryable = retryable;
  return e;
}

// Only names a message, with no parameters; no text is formatted here.
LocalizedMessage message_ref(std::string_view key) {
  return LocalizedMessage{std::string(key), {}};
}

nlohmann::json localized_message_json(const LocalizedMessage& message) {
  // Started as an object because a default json value is null: a message without parameters is
  // sent with `{}`.
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [name, value] : message.params) params[name] = value;
  return nlohmann::json{{"message_key", message.message_key}, {"params", std::move(params)}};
}

// Sends the formatted texts together with the keys and parameters they were made from. `params` is
// an object even when the error has none, so the page can index it without a null check.
nlohmann::json serialize_command_error(const CommandError& error) {
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [name, value] : error.params) params[name] = value;
  // nlohmann::json keeps object keys sorted, which is the order the page receives.
  return nlohmann::json{{"code", error.code},
                        {"message", error.message},
                        {"next_step", error.next_step},
                        {"retryable", error.retryable},
                        {"message_key", error.message_key},
                        {"next_step_key", error.next_step_key},
                        {"params", std::move(params)}};
}

// The command's name travels as the `command` parameter, available to both texts.
CommandError command_not_built_error(std::string_view command) {
  return command_error(kCommandNotBuilt, "backend.error.command_not_built",
                       "backend.next.command_not_built", false, {{"command", command}});
}

// Shorthand for the overload below with the general next step; use the other one when the failure
// calls for specific advice.
CommandError worker_failed_error(std::string_view message_key) {
  return worker_failed_error(message_key, i18n::keys::backend::next::ipc_worker_failed_d59cf2be91);
}

// The code and the retryable flag are fixed, so callers vary only the wording.
CommandError worker_failed_error(std::string_view message_key, std::string_view next_step_key) {
  return command_error("IPC_WORKER_FAILED", message_key, next_step_key, true);
}

CommandError vault_busy_error() {
  return command_error("VAULT_BUSY", "backend.vault.busy", "backend.vault.busy_next", false);
}

CommandError vault_not_open_error() {
  return command_error("VAULT_NOT_OPEN", "backend.error.vault_not_open",
                       "backend.next.vault_not_open", true);
}

// Carries no detail of the cause. A caller that has one must log it before returning this record,
// as `map_vault_error` does for its Io kind.
CommandError io_error_record() {
  return command_error("IO_ERROR", i18n::keys::backend::error::io_error_a1ac6baaaf,
                       i18n::keys::backend::next::io_error_fd9dbdc0ad, true);
}

// The caller chooses the message and its parameters; the code, the next step and the non-retryable
// flag are the same for each use.
CommandError invalid_input_error(std::string_view message_key, CommandParams params) {
  return command_error("INVALID_INPUT", message_key, "error.invalid_input_next_step", false,
                       params);
}

CommandError config_load_error() {
  return command_error("CONFIG_LOAD_FAILED", "error.config_load_failed",
                       i18n::keys::backend::next::config_load_failed_bab6f7503f, true);
}

// The cause is left unnamed because nothing of it reaches the record: each save failure gives the
// same answer, whatever the reason.
CommandError config_save_error(const config::ConfigError&) {
  return command_error("CONFIG_SAVE_FAILED", "error.config_save_failed",
                       i18n::keys::backend::next::config_save_failed_a322912a16, true);
}

CommandError invalid_config_input_error(const config::ConfigError& cause) {
  // The refusal as the user reads it, in the interface language: "Invalid value for
  // configuration key {key}: {reason}" with the reason's own text, never its message key.
  const config::ConfigErrorMessage message = config::config_error_message(cause);
  // The reason is formatted first, as a finished sentence, and then inserted into the outer
  // message as `{reason}`. This parameter is therefore already in the interface language, and
  // rendering the outer key again in another language would leave the reason as it was.
  const std::string reason = i18n::config_error_message(message.key, cause.key, cause.reason);
  return command_error("INVALID_INPUT", i18n::keys::backend::error::invalid_rag_config_40c0857e9a,
                       "error.invalid_input_next_step", false, {{"reason", reason}});
}

// Picks the first selectable discrete adapter, otherwise the first selectable one of another kind,
// otherwise an empty string. With an integrated adapter listed before a discrete one, the discrete
// one wins; with two integrated ones, the first does. The static is initialised once, even under
// concurrent first calls, so adapters that change later are not noticed and the returned reference
// stays valid while the program runs.
const std::string& default_gpu_device_id() {
  static const std::string id = [] {
    const auto adapters = engine::list_gpu_adapters(false);
    const engine::GpuAdapter* first_usable = nullptr;
    for (const auto& a : adapters) {
      // Checked before the kind, so a discrete adapter that cannot be selected does not win over a
      // usable integrated one.
      if (!a.selectable) continue;
      // Returns a copy of the id, which is needed because the adapter list is local to this
      // lambda.
      if (a.kind == engine::GpuAdapterKind::discrete) return a.id;
      // Points into `adapters`, which is not changed during the loop. Only the first match is
      // kept, so the listing order decides among adapters that are not discrete.
      if (first_usable == nullptr) first_usable = &a;
    }
    return first_usable != nullptr ? first_usable->id : std::string();
  }();
  return id;
}

// Gives a command its configuration. Without a file in use it returns the built-in defaults and
// leaves the GPU id as they have it. With one, a load failure becomes the general
// CONFIG_LOAD_FAILED record, and an empty GPU id is filled in.
std::expected<config::GlobalConfig, CommandError> load_config_for_command(bool config_file_in_use) {
  if (!config_file_in_use) return config::GlobalConfig{};
  auto loaded = config::load_global_config();
  if (!loaded) return std::unexpected(config_load_error());
  // An id the user has set is left alone. The default goes only into the returned copy, nothing is
  // written back to the file here, and the id stays empty when no adapter is selectable.
  if (loaded->performance.gpu_device_id.empty()) {
    loaded->performance.gpu_device_id = default_gpu_device_id();
  }
  // Moves the configuration out of `loaded`, whose error type differs from this function's,
  // instead of copying it.
  return std::move(*loaded);
}

// Only two exact message texts get a record of their own. Other messages, and errors of another
// kind, end in the general KEYCHAIN_ERROR.
CommandError secret_error_to_command_error(const platform::SecretError& error) {
  if (error.kind == platform::SecretError::Kind::Message) {
    // The whole text is compared with the platform constant, so the code that raises the error
    // must use it unchanged; added detail would turn the answer into KEYCHAIN_ERROR.
    if (error.text == platform::kOpCliNotFound) {
      return command_error("OP_CLI_NOT_FOUND", "gui.error.op_cli_not_found",
                           "gui.next.op_cli_not_found", false);
    }
    // Marked retryable, unlike the missing tool above: the same call can succeed once access is
    // unlocked or granted.
    if (error.text == platform::kOpLockedOrDenied) {
      return command_error("OP_LOCKED_OR_DENIED", "gui.error.op_locked_or_denied",
                           "gui.next.op_locked_or_denied", true);
    }
  }
  return command_error("KEYCHAIN_ERROR", i18n::keys::backend::error::keychain_error_ebaae1a3b9,
                       i18n::keys::backend::next::keychain_error_6c421d9d1c, true);
}

// A linear search for an exact match: "VAULT_LOCKED" gives "backend.operation.vault_locked", while
// "vault_locked" gives the generic key. The returned view points to static storage, so callers may
// keep it.
std::string_view invalid_operation_message_key(std::string_view code) {
  for (const auto& entry : kOperationKeys) {
    if (entry.code == code) return entry.key;
  }
  return kGenericInvalidOperation;
}

// Lists the codes in table order. The views point to the table's literals and outlive the returned
// vector.
std::vector<std::string_view> known_invalid_operation_codes() {
  std::vector<std::string_view> codes;
  codes.reserve(kOperationKeys.size());
  for (const auto& entry : kOperationKeys) codes.push_back(entry.code);
  return codes;
}

// Translates a vault error into the record the page receives. The error's own message is never put
// into that record; for the Database and Io kinds it goes to the failure log, and the page gets a
// general text.
CommandError map_vault_error(const vault::VaultError& error) {
  using Kind = vault::VaultError::Kind;
  // There is no default label, which lets a compiler with switch warnings on point out a kind that
  // has no case here.
  switch (error.kind()) {
    // The path is dereferenced without a check here and for NotFound, so an error of either kind
    // must carry one.
    case Kind::AlreadyExists:
      return command_error("ALREADY_EXISTS", i18n::keys::backend::error::already_exists_70c8844ae4,
                           i18n::keys::backend::next::already_exists_fc9cdfd823, false,
                           {{"path", path_text(*error.path())}});
    case Kind::NotFound:
      return command_error("NOT_FOUND", i18n::keys::backend::error::not_found_16789c565f,
                           i18n::keys::backend::next::not_found_187ccd81c4, false,
                           {{"path", path_text(*error.path())}});
    case Kind::Credential:
      return command_error("KEYCHAIN_UNAVAILABLE",
                           i18n::keys::backend::error::keychain_unavailable_a0a4d9f0ba,
                           i18n::keys::backend::next::keychain_unavailable_c0f79e3c06, true);
    // The detail is logged before the general record is returned. The log call's result is
    // discarded, so failing to write it does not change what the page is told.
    case Kind::Database:
      (void)append_failure_log("vault database", error.message());
      return command_error("DATABASE_ERROR", i18n::keys::backend::error::database_error_6c0764c0db,
                           i18n::keys::backend::next::database_error_b8d1fed87c, true);
    case Kind::Integrity:
      return command_error("VAULT_INTEGRITY_FAILED",
                           i18n::keys::backend::error::vault_integrity_failed_efda488f66,
                           i18n::keys::backend::next::vault_integrity_failed_0acd6f32e3, false);
    // The operation's code chooses only the message. For CATEGORY_EXISTS the record's code is
    // still INVALID_OPERATION, with the message key "backend.operation.category_exists". An error
    // of this kind must carry an operation, because the pointer is not checked.
    case Kind::InvalidOperation:
      return command_error("INVALID_OPERATION",
                           invalid_operation_message_key(error.operation()->code),
                           i18n::keys::backend::next::invalid_operation_8f87ed91d3, false);
    case Kind::Io:
      (void)append_failure_log("vault io", error.message());
      return io_error_record();
  }
  // Reached only by a kind value outside the cases above. It keeps the function from ending
  // without a return value and answers as for an I/O failure, but logs nothing.
  return io_error_record();
}

}  // namespace lorvex::gui
