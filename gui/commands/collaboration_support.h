// What the collaboration commands share: the remote context of a call, the three error mappings
// of remote, push and sync failures, the account gate of the editor commands, and the start of
// the process-wide platform session for the vault's account.
//
// Push commands map a push failure with `map_push_error` (a gone target and a plan limit keep
// their codes, other remote codes are logged and answered COLLABORATION_ERROR); sync commands
// map the same failure, nested in a sync failure, with `map_sync_error`, which answers the sync
// codes (a remote code through `remote_account_error` with SYNC_FAILED as fallback, an invalid
// target as SYNC_STALE with its reason).
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "gui/remote_account_error.h"
#include "infra/collaboration/account_sessions.h"
#include "infra/collaboration/document_sync.h"
#include "infra/collaboration/remote_gate.h"

namespace lorvex::gui {

// The open vault as collaboration store, the account credentials in the program's secret store,
// and the platform transport; the transport is replaceable for tests
// (`set_collaboration_transport_for_tests`).
collaboration::RemoteContext collaboration_context(const AppState& state,
                                                   std::shared_ptr<vault::Vault> vault);
collaboration::RemoteContext collaboration_context(std::shared_ptr<platform::SecretStore> secrets,
                                                   std::shared_ptr<vault::Vault> vault);
// Tests point the collaboration commands at a transport of their own; an empty function puts the
// default back.
void set_collaboration_transport_for_tests(
    std::function<
        collaboration::PlatformTransport(std::shared_ptr<const platform_client::CredentialStore>)>
        make);

// `remote_account_error` of a remote code (the five account and network codes keep theirs).
CommandError remote_code_error(chat::RemoteErrorCode code, const RemoteErrorFallback& fallback);
CommandError push_error_to_command_error(const collaboration::PushError& error);
CommandError map_sync_error(const collaboration::SyncError& error);

// The active session of the open vault, or REMOTE_ACCOUNT_UNAVAILABLE.
std::expected<collaboration::AccountSession, CommandError> require_editor_account(
    vault::Vault& vault);

// Installs the platform session of the open vault's account (with the request journal over the
// vault slot and the credential refresher), or empties the slot when there is none or it cannot
// be used; then lets the platform provider rows catch up on a background thread. Reports nothing.
void start_platform_client(const AppState& state);

// Installs the collaboration family's services for the rest of the program: the chat's remote
// article source over the collaboration client (it needs the state's secret store).
void install_collaboration_services(const AppState& state);

}  // namespace lorvex::gui
