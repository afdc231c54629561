// `mcp_rag_generate_key`: asks the platform of the open vault's account session to issue an MCP
// access key and stores it in the credential store for the profile it is meant for. The account
// side is the vault's bound session, its credential in the credential store under the session id
// (one refresh on expiry, a failed session recorded on the session and its credential removed)
// and the platform transport built from the application state's HTTP settings.
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "core/provider/url_origin.h"
#include "gui/app_state.h"
#include "gui/command_error.h"
#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/config/config_lookups.h"
#include "infra/config/config_save.h"
#include "infra/config/knowledge_profile.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/collaboration_session.h"
#include "infra/platform_client/platform_transport.h"
#include "infra/remote_knowledge/mcp_key_issue.h"
#include "infra/remote_knowledge/mcp_profile_store.h"

namespace lorvex::gui {

using nlohmann::json;
namespace rk = remote_knowledge;
using chat::RemoteErrorCode;

namespace {

// The command checks everything it can locally before it contacts the platform: the name argument,
// the gate, the open vault, the configuration and the server the session belongs to. Only then
// does it hand `request_mcp_key` a set of callbacks from `account_side`, which load the session,
// renew its credential, record its failure and send the request. The callbacks share the vault and
// one credential store by shared pointer but refer to the application state, which must outlive
// them. An issued key is stored for the matching profile, if there is one, and returned; remote
// error codes are turned into command errors here.
CommandError generate_key_error(RemoteErrorCode code) {
  switch (code) {
    case RemoteErrorCode::AccountNotConnected:
      return command_error("NOT_LOGGED_IN", "gui.mcp.not_logged_in", "gui.mcp.not_logged_in_hint",
                           true);
    // Both cases end the session for the user, so they share one answer.
    case RemoteErrorCode::CredentialExpired:
    case RemoteErrorCode::AccountIdentityChanged:
      return command_error("AUTH_EXPIRED", "gui.mcp.auth_expired_hint", "gui.mcp.auth_expired_next",
                           true);
    case RemoteErrorCode::PermissionDenied:
    case RemoteErrorCode::PlanLimitReached:
      return command_error("GENERATE_KEY_FORBIDDEN", "gui.mcp.generate_key_forbidden",
                           "gui.mcp.generate_key_forbidden_hint", true);
    case RemoteErrorCode::ResourceNotFoundOrForbidden:
      return command_error("GENERATE_KEY_UNSUPPORTED", "gui.mcp.generate_key_unsupported",
                           "gui.mcp.generate_key_unsupported_hint", true);
    // Also takes local causes such as `LocalStorageFailure`, which `account_side` reports when the
    // vault can't be read.
    default:
      return command_error("GENERATE_KEY_FAILED", "gui.mcp.generate_key_failed",
                           "gui.mcp.generate_key_failed_hint", true);
  }
}

// Builds two clients with the same connect timeout, the first limited by the request timeout and
// the second by the stream timeout. It is called for each request, so the settings in force at
// that moment apply.
platform_client::PlatformTransport transport_of(const AppState& state) {
  return platform_client::PlatformTransport(
      platform_client::PlatformHttpClient{state.transport->connect_timeout,
                                          state.transport->request_timeout},
      platform_client::PlatformHttpClient{state.transport->connect_timeout,
                                          state.transport->stream_timeout});
}

rk::AccountCallSide account_side(const AppState& state, std::shared_ptr<vault::Vault> vault) {
  auto credentials = std::make_shared<platform_client::CredentialStore>(state.secrets);
  rk::AccountCallSide side;
  // Captures copies of both shared pointers, so the vault and the store stay alive as long as the
  // callback does.
  side.load_active_session = [credentials,
                              vault]() -> std::expected<rk::ActiveAccountSession, RemoteErrorCode> {
    auto status = library::load_collaboration_account_status(*vault);
    auto session = library::load_collaboration_session(*vault);
    // The outer results tell whether reading worked and the inner ones whether a row exists. A
    // read failure must not be reported as a missing login.
    if (!status || !session) return std::unexpected(RemoteErrorCode::LocalStorageFailure);
    if (!*session || !*status) return std::unexpected(RemoteErrorCode::AccountNotConnected);
    const std::string& id = (*session)->id;
    // Has to come before the test for `active`, which would otherwise report an expired session as
    // not connected. The credential is deleted here too, so one left over from an earlier failure
    // doesn't stay behind.
    if ((*status)->status == "expired") {
      (void)credentials->delete_credential(id);
      return std::unexpected((*status)->error_code == "ACCOUNT_IDENTITY_CHANGED"
                                 ? RemoteErrorCode::AccountIdentityChanged
                                 : RemoteErrorCode::CredentialExpired);
    }
    // Any status other than `active` or `expired` counts as not connected.
    if ((*status)->status != "active") return std::unexpected(RemoteErrorCode::AccountNotConnected);
    auto credential = credentials->load_credential(id);
    if (!credential) {
      // Only an expired credential marks the session. Other errors, such as a store that can't be
      // read, are passed on and leave the session as it was, so a later call can still succeed.
      if (credential.error() != RemoteErrorCode::CredentialExpired) {
        return std::unexpected(credential.error());
      }
      (void)library::record_account_session_error(*vault, "CREDENTIAL_EXPIRED");
      return std::unexpected(RemoteErrorCode::CredentialExpired);
    }
    rk::ActiveAccountSession active;
    // A session without an endpoint carries an empty string from here on.
    active.endpoint = (*session)->endpoint.value_or("");
    active.permission_snapshot = (*session)->permission_snapshot;
    active.credential = std::move(*credential);
    active.session_id = id;
    return active;
  };
  side.refresh_credential =
      [&state, credentials](
          const rk::ActiveAccountSession& s) -> std::optional<platform_client::PlatformCredential> {
    // Only a `jwt` credential with a refresh token can be renewed; for others, no value means that
    // no refresh took place.
    if (s.credential.mode != platform_client::CredentialMode::jwt || !s.credential.refresh_token)
      return std::nullopt;
    auto fresh = transport_of(state).refresh_account_token(s.endpoint, *s.credential.refresh_token);
    if (!fresh) return std::nullopt;
    // A renewed credential that can't be stored counts as a failed refresh, so the one in use
    // never differs from the one the next call will load.
    if (!credentials->save_credential(s.session_id, *fresh)) return std::nullopt;
    return std::move(*fresh);
  };
  // Marks the session and drops its credential, so the next call stops in `load_active_session`.
  // Both results are ignored, and the code passed in remains the reason for the failure.
  side.handle_session_error = [credentials, vault](const rk::ActiveAccountSession& s,
                                                   RemoteErrorCode code) {
    (void)library::record_account_session_error(*vault, chat::remote_error_code_word(code));
    (void)credentials->delete_credential(s.session_id);
  };
  // The credential is a separate argument from the session, so a renewed one can be sent while `s`
  // still holds the one first loaded.
  side.send = [&state](const rk::ActiveAccountSession& s,
                       const platform_client::PlatformCredential& credential,
                       const platform_client::RemoteRequest& request) {
    return transport_of(state).request_json(s.endpoint, credential, request);
  };
  return side;
}

CommandResult mcp_rag_generate_key(CommandContext& ctx, const args::mcp_rag_generate_key& a) {
  std::optional<std::string> name;
  // A missing name and a JSON null are treated alike and leave the choice to `mcp_key_name`.
  if (a.name && !a.name->is_null()) {
    if (!a.name->is_string()) {
      return std::unexpected(
          Rejection::text(invalid_args_text("mcp_rag_generate_key", "name", "must be a string")));
    }
    name = a.name->get<std::string>();
  }
  const AppState& state = ctx.state;
  // Held in a local until the command returns, so the shared entry also covers the network
  // request.
  auto gate = state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto vault = current_vault(*state.vault_slot);
  if (!vault) return std::unexpected(vault_not_open_error());

  config::GlobalConfig config;
  {
    // One lock spans load, change and save, so no other holder can write the configuration in
    // between. It is released before the request, which works on the copy in `config`.
    std::lock_guard lock(config::config_lock());
    auto loaded = load_config_for_command(state.config_file_in_use);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    config = std::move(*loaded);
    const bool migrated =
        rk::migrate_legacy_mcp_profile(config, *state.secrets, state.secrets.get());
    // Run as its own statement, not inside an `||` with the migration, where it would be skipped
    // whenever the migration had changed something.
    const bool repaired = rk::repair_builtin_mcp_profiles(config);
    // Written back only if something changed and a configuration file is in use. The save result
    // is ignored, as the command can go on with the corrected copy in memory.
    if ((migrated || repaired) && state.config_file_in_use)
      (void)config::save_global_config(config);
  }
  // An absent or blank name becomes a default: `"   "` is sent as `Default User Knowledge`. The
  // same name later selects the profile that receives the key.
  const std::string key_name = rk::mcp_key_name(name);

  // A session of another server than the configured platform never asks it for a key.
  if (auto session = library::load_collaboration_session(*vault);
      session && *session && (*session)->status == "active") {
    const std::string origin = config.server.origin
                                   ? *config.server.origin
                                   : std::string(config::builtin_platform_origin());
    if (!provider::same_origin((*session)->endpoint.value_or(""), origin)) {
      return std::unexpected(command_error("SERVER_MISMATCH",
                                           "gui.mcp.generate_key_server_mismatch",
                                           "gui.mcp.generate_key_server_mismatch_hint", false));
    }
  }

  auto issued = rk::request_mcp_key(account_side(state, vault), key_name);
  if (!issued) return std::unexpected(generate_key_error(issued.error()));
  // A name that matches no profile is not an error: the key is then only returned. Otherwise it is
  // stored before the reply, so success means that the profile has it.
  if (const auto* target = rk::mcp_key_target(config.mcp_rag.profiles, key_name)) {
    if (!state.secrets->write_secret(common::kProviderSecretService,
                                     config::mcp_rag_account(target->id), issued->raw_key)) {
      return std::unexpected(command_error(
          "KEYCHAIN_UNAVAILABLE", i18n::keys::backend::error::keychain_unavailable_a0a4d9f0ba,
          i18n::keys::backend::next::keychain_unavailable_c0f79e3c06, true));
    }
  }
  json out = json::object();
  // Returned and stored exactly as issued, without trimming.
  out["rawKey"] = issued->raw_key;
  out["keyPrefix"] = issued->key_prefix;
  return out;
}

}  // namespace

const CommandHandler mcp_rag_generate_key_handler = command_handler<mcp_rag_generate_key>();

}  // namespace lorvex::gui
