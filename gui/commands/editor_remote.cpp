// See editor_remote.h.
#include "gui/commands/editor_remote.h"

#include <nlohmann/json.hpp>

#include "infra/common/ids.h"
#include "infra/i18n/message_keys.h"
#include "infra/platform_client/platform_credential.h"

namespace lorvex::gui {

using json = nlohmann::json;
namespace k = i18n::keys::backend;

// Holds what the editor's remote commands share: the mapping of remote failures to command errors,
// the context for remote calls, and the confirmations. Issuing a confirmation stores a snapshot of
// the active account and target endpoint under a new id; checking it compares that snapshot with
// the account active at that moment, so a switch in between makes it stale. Both sides build the
// endpoint from one table, which keeps them comparable. A check does not use a confirmation up, so
// one can back many sends until it expires.
CommandError editor_account_error(chat::RemoteErrorCode code) {
  switch (code) {
    // Four different causes give one error, because for the user they all mean that no usable
    // account is there.
    case chat::RemoteErrorCode::AccountNotConnected:
    case chat::RemoteErrorCode::CredentialExpired:
    case chat::RemoteErrorCode::AccountIdentityChanged:
    case chat::RemoteErrorCode::CredentialStoreUnavailable:
      return command_error("REMOTE_ACCOUNT_UNAVAILABLE", "backend.error.remote_account_unavailable",
                           "backend.next.remote_account_unavailable", false);
    case chat::RemoteErrorCode::NetworkUnavailable:
      return command_error("NETWORK_UNAVAILABLE", k::error::network_unavailable_156c4a73d3,
                           k::next::network_unavailable_6ef1152bc4, true);
    case chat::RemoteErrorCode::AiUnavailable:
      return command_error("AI_UNAVAILABLE", "backend.error.remote_ai_unavailable",
                           "backend.next.remote_ai_unavailable", false);
    case chat::RemoteErrorCode::AiCreditExceeded:
      return command_error("AI_CREDIT_EXCEEDED", "backend.error.remote_ai_credit_exceeded",
                           "backend.next.remote_ai_credit_exceeded", false);
    case chat::RemoteErrorCode::AiOutputInvalid:
      return command_error("AI_OUTPUT_INVALID", "backend.error.remote_ai_output_invalid",
                           "backend.next.remote_ai_output_invalid", true);
    // Codes not listed end up here. Because of this default, the compiler does not warn when the
    // enum gains a code that needs its own message.
    default:
      return command_error("REMOTE_FAILURE", "backend.error.remote_failure",
                           "backend.next.remote_failure", true);
  }
}

// Editor calls should be mapped through this function and not through editor_account_error
// directly, which would turn InvalidInput, for example, into REMOTE_FAILURE.
CommandError map_editor_error(chat::RemoteErrorCode code) {
  switch (code) {
    case chat::RemoteErrorCode::InvalidInput:
      return command_error("INVALID_INPUT", k::error::editor_invalid_request_1d5378973b,
                           k::next::editor_invalid_request_ad025afe03, false);
    case chat::RemoteErrorCode::CoverInvalid:
      return command_error("COVER_INVALID", k::error::cover_invalid_6c13b8b9b4,
                           k::next::cover_invalid_fd8bae64c7, false);
    case chat::RemoteErrorCode::ShareApprovalRequired:
      return command_error("SHARE_APPROVAL_REQUIRED", k::error::share_approval_required_d41bc69267,
                           k::next::share_approval_required_df18924bdc, false);
    case chat::RemoteErrorCode::ShareChannelUnavailable:
      return command_error("SHARE_CHANNEL_UNAVAILABLE",
                           k::error::share_channel_unavailable_74f5470246,
                           k::next::share_channel_unavailable_6c8247c2fa, false);
    case chat::RemoteErrorCode::UrlImportFailed:
      return command_error("URL_IMPORT_FAILED", k::error::editor_url_import_failed_5cb4cbc62b,
                           k::next::editor_url_import_failed_cc68540256, true);
    case chat::RemoteErrorCode::StreamInterrupted:
      return command_error("STREAM_INTERRUPTED", k::error::editor_stream_interrupted_598e92fc8a,
                           k::next::editor_stream_interrupted_440dcae19b, false);
    case chat::RemoteErrorCode::EditorStreamReplayed:
      return command_error("EDITOR_STREAM_REPLAYED", k::error::editor_stream_replayed_58513aa99e,
                           k::next::editor_stream_replayed_525ba6482e, false);
    case chat::RemoteErrorCode::SharePublishRejected:
      return command_error("SHARE_PUBLISH_REJECTED", k::error::share_publish_rejected_3c1846ffff,
                           k::next::share_publish_rejected_9a3a377323, false);
    case chat::RemoteErrorCode::ShareInFlight:
      return command_error("SHARE_IN_FLIGHT", k::error::share_in_flight_dff4bc0d91,
                           k::next::share_in_flight_1c463ce4bf, true);
    case chat::RemoteErrorCode::ShareTitleTooLong:
      return command_error("SHARE_TITLE_TOO_LONG", k::error::share_title_too_long_398c9191e7,
                           k::next::share_title_too_long_a0391a89a7, false);
    case chat::RemoteErrorCode::ShareCoverRequired:
      return command_error("SHARE_COVER_REQUIRED", k::error::share_cover_required_ad48e58c1a,
                           k::next::share_cover_required_d2242dbb17, false);
    default:
      // Account, network and AI codes are handled there: AiCreditExceeded passes through here and
      // comes out as AI_CREDIT_EXCEEDED.
      return editor_account_error(code);
  }
}

collaboration::RemoteContext editor_remote_context(const AppState& state,
                                                   std::shared_ptr<vault::Vault> vault) {
  // The context and its transport share this one store, so both work with the same credentials.
  auto credentials = std::make_shared<platform_client::CredentialStore>(state.secrets);
  collaboration::RemoteContext ctx;
  ctx.vault = std::move(vault);
  ctx.credentials = credentials;
  ctx.transport = collaboration::default_platform_transport(credentials);
  return ctx;
}

namespace {

// Ties a kind to its name in commands, the provider shown to the user and the path it sends to.
// The views point at string literals, so they stay valid for the whole run.
struct KindRow {
  EditorRemoteKind kind;
  std::string_view text;
  std::string_view provider;
  std::string_view path;
};
// Every kind needs a row here, as parsing, the provider shown and the endpoint all come from it.
// The three AI kinds share a provider and differ in path.
constexpr KindRow kKinds[] = {
    {EditorRemoteKind::ai, "ai", "corvane_editor_ai", "/api/v1/lorvex/wiki/ai/editor/stream"},
    {EditorRemoteKind::ai_image, "ai-image", "corvane_editor_ai",
     "/api/v1/lorvex/wiki/ai/editor/image"},
    {EditorRemoteKind::ai_video, "ai-video", "corvane_editor_ai",
     "/api/v1/lorvex/wiki/ai/editor/video"},
    {EditorRemoteKind::url, "url", "corvane_url_import", "/api/v1/lorvex/wiki/url-import"},
    {EditorRemoteKind::share, "share", "corvane_share", "/api/v1/lorvex/wiki/articles"},
};

const KindRow& row_of(EditorRemoteKind kind) {
  for (const auto& r : kKinds) {
    if (r.kind == kind) return r;
  }
  // Reached only for a kind without a row, which would then be treated as ai.
  return kKinds[0];
}

}  // namespace

// The comparison is exact: "share" is found, "Share" and " share" give nullopt. Callers trim
// beforehand.
std::optional<EditorRemoteKind> parse_editor_remote_kind(std::string_view text) {
  for (const auto& r : kKinds) {
    if (r.text == text) return r.kind;
  }
  return std::nullopt;
}

std::string editor_endpoint_for_kind(std::string_view session_endpoint, EditorRemoteKind kind) {
  while (!session_endpoint.empty() && session_endpoint.back() == '/')
    session_endpoint.remove_suffix(1);
  return std::string(session_endpoint) + std::string(row_of(kind).path);
}

// One error for an unknown, expired, mismatched or outdated confirmation; in each case the remedy
// is to confirm again.
CommandError editor_confirmation_stale() {
  return command_error("EDITOR_CONFIRMATION_STALE", k::error::editor_confirmation_stale_8cb4b51631,
                       k::next::editor_confirmation_stale_b7ad9437bb, false);
}

std::expected<json, CommandError> issue_editor_confirmation(EditorRequestRegistry& registry,
                                                            vault::Vault& vault,
                                                            EditorRemoteKind kind) {
  auto session = require_editor_account(vault);
  // Without an account nothing is stored, and the account error goes back as it is.
  if (!session) return std::unexpected(std::move(session.error()));
  const KindRow& row = row_of(kind);
  RemoteConfirmation c;
  c.kind = static_cast<int>(kind);
  c.provider = row.provider;
  c.data_boundary = "corvane_server";
  c.endpoint = editor_endpoint_for_kind(session->endpoint, kind);
  c.account_session_id = session->id;
  c.tenant_id = session->tenant_id;
  c.user_id = session->sys_user_id;
  c.sub_user_id = session->sub_user_id;
  // The steady clock keeps a change of the system time from lengthening or shortening a
  // confirmation's life.
  c.issued_at = std::chrono::steady_clock::now();
  const std::string id = common::new_uuid_v4();
  // Built before c is moved into the registry below. The sub-user is left out of the answer
  // although the check compares it.
  json answer{{"confirmationId", id},   {"provider", c.provider}, {"dataBoundary", c.data_boundary},
              {"endpoint", c.endpoint}, {"tenant", c.tenant_id},  {"user", c.user_id}};
  std::lock_guard lock(registry.confirmations_mutex);
  // Expired confirmations are forgotten as new ones come.
  const auto now = c.issued_at;
  // Uses the same strict comparison as the check. An entry added by another thread after now was
  // taken has a negative age and stays.
  std::erase_if(registry.confirmations,
                [&](const auto& e) { return now - e.second.issued_at > kConfirmationLifetime; });
  registry.confirmations.insert_or_assign(id, std::move(c));
  return answer;
}

// Succeeds only if id, kind, age, account and endpoint all hold. The entry stays in the registry
// either way.
std::expected<void, CommandError> check_editor_confirmation(EditorRequestRegistry& registry,
                                                            vault::Vault& vault,
                                                            std::string_view confirmation_id,
                                                            EditorRemoteKind kind) {
  if (confirmation_id.empty()) return std::unexpected(editor_confirmation_stale());
  RemoteConfirmation stored;
  {
    std::lock_guard lock(registry.confirmations_mutex);
    auto it = registry.confirmations.find(std::string(confirmation_id));
    if (it == registry.confirmations.end()) return std::unexpected(editor_confirmation_stale());
    // A copy, so that the account lookup below runs without the lock and a sweep by another thread
    // cannot pull the entry away.
    stored = it->second;
  }
  if (stored.kind != static_cast<int>(kind)) return std::unexpected(editor_confirmation_stale());
  // An age of exactly the lifetime still passes.
  if (std::chrono::steady_clock::now() - stored.issued_at > kConfirmationLifetime) {
    return std::unexpected(editor_confirmation_stale());
  }
  auto session = require_editor_account(vault);
  // A missing account is reported as such and not as stale, since confirming again would not help.
  if (!session) return std::unexpected(std::move(session.error()));
  // Any single difference is enough: a new session for the same tenant and user is refused, and so
  // is the same session on another server address.
  if (session->id != stored.account_session_id || session->tenant_id != stored.tenant_id ||
      session->sys_user_id != stored.user_id || session->sub_user_id != stored.sub_user_id ||
      editor_endpoint_for_kind(session->endpoint, kind) != stored.endpoint) {
    return std::unexpected(editor_confirmation_stale());
  }
  return {};
}

}  // namespace lorvex::gui
