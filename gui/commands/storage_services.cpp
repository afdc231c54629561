// The storage services of the commands: see storage_services.h.
#include "gui/commands/storage_services.h"

#include "core/chat/enumeration_words.h"
#include "infra/config/config_save.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

using Kind = storage::StorageFailure::Kind;

// Handles the Storage kind for storage_failure_error. The last bool given to command_error marks
// the record as retryable; a bad key or an oversized folder fails the same way again, so both pass
// false.
CommandError storage_error_record(const object_store::StorageError& error) {
  using StorageKind = object_store::StorageError::Kind;
  switch (error.kind) {
    case StorageKind::KeyInvalid:
      return command_error("STORAGE_KEY_INVALID", "backend.error.storage_key_invalid",
                           "backend.next.storage_key_invalid", false);
    // The limit travels as text under the name count: a limit of 500 gives {"count", "500"}.
    case StorageKind::FolderTooLarge: {
      const std::string count = std::to_string(error.limit);
      return command_error("STORAGE_FOLDER_TOO_LARGE", "backend.error.storage_folder_too_large",
                           "backend.next.storage_folder_too_large", false, {{"count", count}});
    }
    // Every kind without its own case shares STORAGE_REMOTE and is told apart only by its detail
    // text. The flag is computed here: Transport gives true, any other kind that lands here gives
    // false.
    default: {
      const std::string detail = chat::object_storage_error_text(error);
      return command_error("STORAGE_REMOTE", "backend.error.storage_remote",
                           "backend.next.storage_remote", error.kind == StorageKind::Transport,
                           {{"detail", detail}});
    }
  }
}

}  // namespace

storage::StorageServices storage_services(const AppState& state) {
  storage::StorageServices services;
  // Copied so that the two callbacks capture a plain bool and not the state. They stay callable
  // after the state is gone, but a later change of the flag doesn't reach services already built.
  const bool in_use = state.config_file_in_use;
  services.load_config = [in_use]() -> storage::StorageResult<config::GlobalConfig> {
    auto config = load_config_for_command(in_use);
    // The loader's own error is dropped here; only the kind ConfigLoad goes on, which
    // storage_failure_error turns into config_load_error().
    if (!config) return std::unexpected(storage::StorageFailure::of(Kind::ConfigLoad));
    return std::move(*config);
  };
  services.save_config = [in_use](const config::GlobalConfig& c) -> storage::StorageResult<void> {
    // Without a config file in use, saving reports success and writes nothing, so a change made
    // through these services isn't kept on disk.
    if (!in_use) return {};
    if (!config::save_global_config(c)) {
      return std::unexpected(storage::StorageFailure::of(Kind::ConfigSave));
    }
    return {};
  };
  // A borrowed pointer: the secret store stays owned by the state and must outlive the returned
  // services.
  services.secrets = state.secrets.get();
  return services;
}

CommandError storage_failure_error(const storage::StorageFailure& failure) {
  switch (failure.kind) {
    case Kind::ConfigLoad:
      return config_load_error();
    case Kind::ConfigSave:
      return command_error("CONFIG_SAVE_FAILED", "error.config_save_failed",
                           i18n::keys::backend::next::config_save_failed_a322912a16, true);
    case Kind::ProfileNotFound:
      return command_error("STORAGE_PROFILE_NOT_FOUND", "backend.error.storage_profile_not_found",
                           "backend.next.storage_profile_not_found", false);
    case Kind::SecretRequired:
      return command_error("STORAGE_SECRET_REQUIRED", "backend.error.storage_secret_required",
                           "backend.next.storage_secret_required", false);
    case Kind::KeychainUnavailable:
      return command_error("KEYCHAIN_UNAVAILABLE",
                           i18n::keys::backend::error::keychain_unavailable_a0a4d9f0ba,
                           i18n::keys::backend::next::keychain_unavailable_c0f79e3c06, true);
    case Kind::InvalidInput:
      return invalid_input_error("error.invalid_input");
    case Kind::EndpointChangeUnconfirmed:
      return command_error("STORAGE_ENDPOINT_CHANGE_UNCONFIRMED",
                           "backend.error.storage_endpoint_change_unconfirmed",
                           "backend.next.storage_endpoint_change_unconfirmed", false);
    case Kind::NameDuplicate:
      return command_error("STORAGE_NAME_DUPLICATE", "backend.error.storage_name_duplicate",
                           "backend.next.storage_name_duplicate", false);
    case Kind::BackupPathInvalid:
      return invalid_input_error(i18n::keys::backend::error::invalid_input_3dfa2a4065);
    // The kinds Storage and Vault must come with their matching member set, since it is
    // dereferenced here without a check.
    case Kind::Storage:
      return storage_error_record(*failure.storage);
    case Kind::Vault:
      return map_vault_error(*failure.vault);
    case Kind::VaultNotOpen:
      return vault_not_open_error();
    case Kind::Io:
      return io_error_record();
    case Kind::UploadFailed:
      return command_error("BACKUP_UPLOAD_FAILED", "backend.error.backup_upload_failed",
                           "backend.next.backup_upload_failed", true, {{"error", failure.detail}});
  }
  // Reached only when kind holds a value that no case names; it then gets the same record as Io.
  return io_error_record();
}

}  // namespace lorvex::gui
