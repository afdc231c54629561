// The account commands: see collaboration_command.h.
#include "cli/commands/account_commands.h"

#include "cli/commands/collaboration_errors.h"
#include "cli/commands/command_vault.h"
#include "cli/output/terminal.h"
#include "core/helpers/shared_helpers.h"
#include "core/url/server_origin.h"
#include "infra/collaboration/account_connection.h"
#include "infra/collaboration/account_sessions.h"
#include "infra/common/ids.h"
#include "infra/config/config_save.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"

namespace lorvex::cli::commands {
namespace {

using chat::RemoteErrorCode;
using output::print_line;

// Prints "label: value". The labels are fixed English words, not catalog texts, so the lines keep
// the same keys in every language. The views are turned into strings first because they cannot be
// joined with + directly.
void print_session_line(std::string_view label, std::string_view value) {
  print_line(std::string(label) + ": " + std::string(value));
}

// One secret typed at a hidden prompt; none when it cannot be read.
std::optional<std::string> ask_secret(std::string_view prompt_key) {
  (void)output::write_and_flush(i18n::message_text(prompt_key));
  // The result of writing the prompt is ignored on purpose: even when the prompt could not be
  // shown, the read is still tried, and its empty result is the one failure callers must handle.
  return output::read_hidden_line();
}

}  // namespace

// Works from the cheapest step to the lasting ones: check the words, ask for the secrets, connect
// to the server, store the session, then remember the server. A failure at any step up to storing
// returns before the config is changed.
int account_connect(const collaboration::RemoteContext& ctx, std::string_view origin_text,
                    std::string_view mode) {
  auto origin = url::validate_server_origin(origin_text);
  // Checked before any prompt, so nobody types a secret for a call that cannot succeed. The mode
  // must match exactly: "JWT" is refused like a malformed origin, with INVALID_INPUT and exit code
  // 2.
  if (!origin || (mode != "jwt" && mode != "hmac")) {
    return report_remote_error(RemoteErrorCode::InvalidInput);
  }
  platform_client::PlatformCredential credential;
  if (mode == "jwt") {
    auto token = ask_secret("cli.collaboration.jwt_bearer_token_hidden_prompt");
    // A prompt that cannot be read is reported as CREDENTIAL_STORE_UNAVAILABLE, exit code 3, and
    // no connection is tried.
    if (!token) return report_remote_error(RemoteErrorCode::CredentialStoreUnavailable);
    credential = platform_client::PlatformCredential::jwt(std::move(*token), std::nullopt);
  } else {
    auto key = ask_secret("cli.collaboration.api_key_hidden_prompt");
    if (!key) return report_remote_error(RemoteErrorCode::CredentialStoreUnavailable);
    auto secret = ask_secret("cli.collaboration.app_secret_hidden_prompt");
    if (!secret) {
      // The key has been read but will not reach a credential, so its buffer is wiped over the
      // full capacity before the string is freed. On the normal path below, both secrets are moved
      // into the credential instead.
      helpers::wipe_string_capacity(*key);
      return report_remote_error(RemoteErrorCode::CredentialStoreUnavailable);
    }
    credential = platform_client::PlatformCredential::hmac(std::move(*key), std::move(*secret));
  }
  auto session = collaboration::connect_account_session(ctx.transport, common::new_uuid_v4(),
                                                        *origin, credential);
  if (!session) return report_remote_error(session.error());
  // The session is stored only after the server has accepted the credential, so a refused login
  // leaves the vault's current session as it was.
  if (auto stored = collaboration::store_connected_session(ctx, *session, credential); !stored) {
    return report_remote_error(stored.error());
  }
  (void)config::update_global_config([&](config::GlobalConfig& c) {
    // Takes the endpoint of the session, not the text that was typed. The session is already
    // stored by now, so the outcome of this config update does not change the exit code.
    c.server.origin = session->endpoint;
    c.server.auth_mode = session->auth_mode;
    return true;
  });
  print_session_line("status", session->status);
  print_session_line("auth_mode", session->auth_mode);
  print_session_line("endpoint", session->endpoint);
  print_session_line("sys_user_id", session->sys_user_id);
  print_session_line("sub_user_id", session->sub_user_id.value_or("none"));
  print_session_line("tenant_id", session->tenant_id);
  print_session_line(
      "permission_expires_at",
      session->expires_at
          ? *session->expires_at
          : std::string(i18n::message_text("cli.collaboration.server_expiry_not_provided")));
  return kExitOk;
}

int account_refresh(const collaboration::RemoteContext& ctx) {
  auto session = collaboration::refresh_account_session(ctx);
  if (!session) return report_remote_error(session.error());
  print_line(i18n::format_message(
      "cli.collaboration.account_status_tenant_permissions_refreshed",
      {{"account_status", session->status}, {"account_principal_tenant", session->tenant_id}}));
  return kExitOk;
}

int account_status(const collaboration::RemoteContext& ctx) {
  // The result has two layers: an error when loading fails, and an empty value when the vault has
  // no session. The second is a normal answer with exit code 0, not a failure.
  auto loaded = collaboration::load_collaboration_session(*ctx.vault);
  if (!loaded) return report_remote_error(loaded.error());
  if (!*loaded) {
    print_line("status: not_connected");
    print_line("next_step: account connect");
    return kExitOk;
  }
  const collaboration::AccountSession& s = **loaded;
  // Removes the credential before the first line is printed, so a failed removal yields only the
  // error report and never a half-printed status.
  if (s.status == "expired") {
    if (auto gone = ctx.credentials->delete_credential(s.id); !gone) {
      return report_remote_error(RemoteErrorCode::CredentialStoreUnavailable);
    }
  }
  const auto names = collaboration::account_display_names(s);
  print_session_line("status", s.status);
  print_session_line("endpoint", s.endpoint);
  print_session_line("auth_mode", s.auth_mode);
  print_session_line("tenant_id", s.tenant_id);
  // Display names are left out entirely when unknown, while sub_user_id and blocker always appear
  // and say "none".
  if (names.tenant_name) print_session_line("tenant_name", *names.tenant_name);
  print_session_line("sys_user_id", s.sys_user_id);
  if (names.user_name) print_session_line("user_name", *names.user_name);
  print_session_line("sub_user_id", s.sub_user_id.value_or("none"));
  print_session_line("blocker", s.error_code.value_or("none"));
  print_line(i18n::message_text("cli.collaboration.permissions_cached_display_only"));
  return kExitOk;
}

int account_disconnect(const collaboration::RemoteContext& ctx) {
  // The three lines below state results as facts, so they are printed only once the disconnect has
  // succeeded.
  if (auto done = collaboration::disconnect_account_session(ctx); !done) {
    return report_remote_error(done.error());
  }
  print_line("status: disconnected");
  print_line("credentials_and_permission_cache: cleared");
  print_line("local_sources_and_versions: retained");
  return kExitOk;
}

}  // namespace lorvex::cli::commands
