// What the editor, template and share commands share about the remote wiki: the command errors of
// remote failure codes (`map_editor_error`, `editor_account_error`), the remote context of a call
// and the remote-data confirmations: issued for a kind of send (AI writing, AI image, AI video,
// URL import, sharing), checked by the sending command against the account and server of that
// moment, and valid for kConfirmationLifetime after issue (a confirmation older than that is
// stale). The account gate is `require_editor_account`, shared with the collaboration commands.
#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "gui/commands/collaboration_support.h"  // require_editor_account
#include "infra/collaboration/remote_gate.h"

namespace lorvex::gui {

CommandError editor_account_error(chat::RemoteErrorCode code);
CommandError map_editor_error(chat::RemoteErrorCode code);

collaboration::RemoteContext editor_remote_context(const AppState& state,
                                                   std::shared_ptr<vault::Vault> vault);

enum class EditorRemoteKind { ai, ai_image, ai_video, url, share };
std::optional<EditorRemoteKind> parse_editor_remote_kind(std::string_view text);

inline constexpr std::chrono::minutes kConfirmationLifetime{15};

// The session endpoint without trailing slashes and the kind's path.
std::string editor_endpoint_for_kind(std::string_view session_endpoint, EditorRemoteKind kind);

// Issues a confirmation: {confirmationId, provider, dataBoundary, endpoint, tenant, user}.
std::expected<nlohmann::json, CommandError> issue_editor_confirmation(
    EditorRequestRegistry& registry, vault::Vault& vault, EditorRemoteKind kind);
// Nothing when the confirmation is of this kind, not expired, and names the current account
// session, tenant, user, sub-user and endpoint; else EDITOR_CONFIRMATION_STALE (or the
// account's error).
std::expected<void, CommandError> check_editor_confirmation(EditorRequestRegistry& registry,
                                                            vault::Vault& vault,
                                                            std::string_view confirmation_id,
                                                            EditorRemoteKind kind);

CommandError editor_confirmation_stale();

}  // namespace lorvex::gui
