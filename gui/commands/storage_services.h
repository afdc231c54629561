// The storage and backup services as the desktop commands use them: built from the application
// state (config.toml through the command loader, or the defaults when the file is not in use;
// the shell's secret store), and the command error of each of their failures.
#pragma once

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/storage/storage_access.h"

namespace lorvex::gui {

storage::StorageServices storage_services(const AppState& state);

// STORAGE_PROFILE_NOT_FOUND, STORAGE_SECRET_REQUIRED, STORAGE_KEY_INVALID, STORAGE_REMOTE (with
// the storage error's text as `detail`, retryable for a transport failure),
// STORAGE_FOLDER_TOO_LARGE (`count`), BACKUP_UPLOAD_FAILED (`error`), the configuration, vault
// and input records, and the rest by their kind.
CommandError storage_failure_error(const storage::StorageFailure& failure);

}  // namespace lorvex::gui
