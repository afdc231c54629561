// The account side of the collaboration family: connecting the vault to a platform account (by
// bearer token, password or key pair; opening or creating the default vault first when asked),
// the remembered server secrets of the sign-in form, the session read, refresh and disconnect,
// and the remote categories (one page, a new one).
//
// Secrets: the password reaches the platform only as the digest the sign-in form computed, over
// https (or plain http to a loopback host, which the platform address rule admits for tests);
// remembered secrets live in the secret store under "lorvex-server-auth" and are revealed only
// while their remember flag is set. Nothing here logs a secret or puts one into an error.
#include <nlohmann/json.hpp>

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "gui/command_family.h"
#include "gui/commands/collaboration_support.h"
#include "gui/commands/vault_open.h"
#include "gui/vault_frame.h"
#include "infra/collaboration/account_connection.h"
#include "infra/collaboration/wiki_articles.h"
#include "infra/common/ids.h"
#include "infra/config/config_save.h"
#include "infra/config/vault_paths.h"
#include "infra/i18n/message_keys.h"
#include "infra/platform_client/platform_session.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
using collaboration::AccountSession;
using platform_client::PlatformCredential;

// Connects a vault to a platform account, keeps the sign-in form's secrets and runs the account's
// session and category commands. parse_connect_input turns the form into a credential,
// connect_account_session tries it, and store_connected_session keeps the result before
// start_platform_client runs. collab_connect does this directly on an open vault, or makes the
// connection first and opens the default vault afterwards. Remembered secrets are a separate
// store, written by remember_server_secret only after a successful connection and read by the two
// saved-auth commands.
constexpr std::string_view kServerAuthTarget = "lorvex-server-auth";

// Shared by a failed login, a failed connection and a failed store, so the caller cannot tell from
// the code which step failed.
CommandError connect_failed() {
  return command_error("CONNECT_FAILED", i18n::keys::backend::error::connect_failed_f380b840e7,
                       i18n::keys::backend::next::connect_failed_d8cf9bd5a9, true);
}
// One code for every bad field; the message key tells which one.
CommandError invalid(std::string_view key) {
  return command_error("INVALID_INPUT", key, "error.invalid_input_next_step", false);
}
CommandError collab_error() {
  return command_error("COLLAB_ERROR", i18n::keys::backend::error::collab_error_064a6b3ce3,
                       i18n::keys::backend::next::collab_error_2bbfb75d79, true);
}
CommandError disconnect_failed() {
  return command_error("DISCONNECT_FAILED",
                       i18n::keys::backend::error::disconnect_failed_06db917fa8,
                       i18n::keys::backend::next::serialization_error_a2577bae3c, false);
}

// Changes only A to Z, whatever the locale; the bytes of other UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What the form comes down to. settings_kind decides whether identity is saved as the user name or
// as the app key; with a bearer token it is "none", identity stays empty and no settings are
// saved.
struct ConnectionInput {
  PlatformCredential credential;
  std::string endpoint;
  std::string settings_kind;  // "hmac", "password" or "none"
  std::string identity;
};

// Checks origin, mode, key and secret in that order, and the first failure picks the message. In
// password mode it also logs in through the transport, so it can take a network round trip and
// fail with CONNECT_FAILED.
std::expected<ConnectionInput, CommandError> parse_connect_input(
    const AppState& state, const collaboration::PlatformTransport& transport,
    const args::collab_connect& args) {
  const std::string origin(helpers::trim_white_space(args.serverOrigin));
  if (origin.empty())
    return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_82407751ae));
  const std::string mode = ascii_lower(args.authMode);
  if (mode != "jwt" && mode != "password" && mode != "hmac") {
    return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_a86f447683));
  }
  const std::string key(helpers::trim_white_space(args.keyOrToken));
  ConnectionInput in;
  in.endpoint = origin;
  // A token is complete in itself: the secret field is not looked at and there is no login.
  if (mode == "jwt") {
    if (key.empty())
      return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_dad418bd7c));
    in.credential = PlatformCredential::jwt(key, std::nullopt);
    in.settings_kind = "none";
    return in;
  }
  std::string secret(helpers::trim_white_space(args.secret.value_or("")));
  if (key.empty() || secret.empty()) {
    return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_5584416659));
  }
  if (mode == "hmac" || (secret.size() >= 5 && secret.starts_with("op://"))) {
    auto resolved = state.secrets->resolve(secret);
    // Wiped before the result is checked, so the error return does not leave the value in this
    // string either.
    helpers::wipe_string_capacity(secret);
    if (!resolved) return std::unexpected(secret_error_to_command_error(resolved.error()));
    secret = std::move(*resolved);
  }
  in.identity = key;
  in.settings_kind = mode;
  if (mode == "hmac") {
    in.credential = PlatformCredential::hmac(key, std::move(secret));
    return in;
  }
  // A transport without a login function counts as an unavailable network. The error is spelled
  // out as a full expected because both arms of the conditional need a common type.
  auto token = transport.login ? transport.login(origin, key, secret)
                               : std::expected<PlatformCredential, chat::RemoteErrorCode>(
                                     std::unexpected(chat::RemoteErrorCode::NetworkUnavailable));
  // The login is over, so the secret is cleared whether or not it succeeded.
  helpers::wipe_string_capacity(secret);
  // The remote code is dropped here; a refused password and an unreachable host both become
  // CONNECT_FAILED.
  if (!token) return std::unexpected(connect_failed());
  in.credential = std::move(*token);
  return in;
}

// Does nothing for a token or when no configuration file is in use, and reports success in both
// cases.
std::expected<void, CommandError> save_connection_settings(const AppState& state,
                                                           const ConnectionInput& in) {
  if (in.settings_kind == "none" || !state.config_file_in_use) return {};
  auto saved = config::update_global_config([&](config::GlobalConfig& c) {
    c.server.origin = in.endpoint;
    c.server.auth_mode = in.settings_kind;
    // Only the field of the current mode is written. Going from app key "k1" to user "u1" sets the
    // user name and the mode and leaves "k1" in place.
    if (in.settings_kind == "password") {
      c.server.username = in.identity;
    } else {
      c.server.app_key = in.identity;
    }
    return true;
  });
  if (!saved) {
    // A configuration that cannot be read is left as it is; only a failed save is an error.
    if (saved.error().kind == config::ConfigErrorKind::TomlDeserialize) return {};
    return std::unexpected(config_save_error(saved.error()));
  }
  return {};
}

// An absent rememberSecret changes nothing, true stores flag "1" and the secret, and false stores
// "0" and removes the secret. Token mode has nothing to remember. Results of the secret store are
// dropped on purpose with (void), because the connection already stands and must not be reported
// as failed.
void remember_server_secret(const AppState& state, const args::collab_connect& args) {
  if (!args.rememberSecret) return;
  const std::string mode = ascii_lower(args.authMode);
  std::string flag_account, secret_account;
  if (mode == "hmac") {
    flag_account = "remember_hmac";
    secret_account = "hmac";
  } else if (mode == "password") {
    flag_account = "remember_password";
    secret_account = "password";
  } else {
    return;
  }
  (void)state.secrets->set(kServerAuthTarget, flag_account, *args.rememberSecret ? "1" : "0");
  if (*args.rememberSecret) {
    // rawSecret takes precedence whenever it was sent, even if empty; an empty one stores nothing
    // and does not fall back to secret. In that case the flag is set but an earlier stored secret
    // stays as it was.
    const auto& value = args.rawSecret ? args.rawSecret : args.secret;
    if (value && !value->empty())
      (void)state.secrets->set(kServerAuthTarget, secret_account, *value);
  } else {
    (void)state.secrets->remove(kServerAuthTarget, secret_account);
  }
}

// Stores the connection in the open vault (settings, session, credential) and restarts the
// platform session.
std::expected<AccountSession, CommandError> store_in_vault(
    const AppState& state, const std::shared_ptr<vault::Vault>& vault, const ConnectionInput& in,
    const AccountSession& session) {
  // Settings come first: if they cannot be saved, the vault gets neither session nor credential.
  if (auto s = save_connection_settings(state, in); !s) return std::unexpected(s.error());
  auto ctx = collaboration_context(state, vault);
  if (!collaboration::store_connected_session(ctx, session, in.credential)) {
    return std::unexpected(connect_failed());
  }
  start_platform_client(state);
  return session;
}

// The route for a vault that is already open; the caller holds the shared gate.
std::expected<AccountSession, CommandError> connect_with_open_vault(
    const AppState& state, const args::collab_connect& args) {
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(vault.error());
  auto ctx = collaboration_context(state, *vault);
  auto in = parse_connect_input(state, ctx.transport, args);
  if (!in) return std::unexpected(in.error());
  // Saved before the connection is tried, so after a failed attempt the configuration already
  // holds the new origin, mode and identity. A password login that fails never gets this far,
  // since it happens in parse_connect_input.
  if (auto s = save_connection_settings(state, *in); !s) return std::unexpected(s.error());
  auto session = collaboration::connect_account_session(ctx.transport, common::new_uuid_v4(),
                                                        in->endpoint, in->credential);
  if (!session) return std::unexpected(connect_failed());
  if (!collaboration::store_connected_session(ctx, *session, in->credential)) {
    return std::unexpected(connect_failed());
  }
  start_platform_client(state);
  return std::move(*session);
}

CommandResult collab_connect(CommandContext& ctx, const args::collab_connect& args) {
  const AppState& state = ctx.state;
  const bool auto_open = args.autoOpenDefaultVault.value_or(false);
  // A placeholder error: both branches below either assign it or return.
  std::expected<AccountSession, CommandError> connected = std::unexpected(CommandError{});
  // With a vault already open the request to open the default one has no effect.
  if (!auto_open || current_vault(*state.vault_slot)) {
    auto guard = state.gate->enter_shared();
    if (!guard) return std::unexpected(std::move(guard.error()));
    connected = connect_with_open_vault(state, args);
  } else {
    // Connect first; only a working connection opens (or creates) the default vault.
    auto probe_ctx = collaboration_context(state, nullptr);
    auto in = parse_connect_input(state, probe_ctx.transport, args);
    if (!in) return std::unexpected(in.error());
    // So far the session exists only in memory. A failure here returns without having opened or
    // created a vault.
    auto session = collaboration::connect_account_session(
        probe_ctx.transport, common::new_uuid_v4(), in->endpoint, in->credential);
    if (!session) return std::unexpected(connect_failed());
    // Looked up again because another command may have opened a vault during the network calls;
    // that vault is then used and none is opened here.
    if (!current_vault(*state.vault_slot)) {
      std::optional<std::string> path;
      // The path held by the application state comes before the default file. With neither, the
      // command fails although the connection worked.
      if (auto held = state.vault_path->get().path) path = held->string();
      if (!path) path = config::default_vault_file();
      if (!path) {
        return std::unexpected(command_error(
            "VAULT_NOT_INITIALIZED", i18n::keys::backend::error::vault_not_initialized_323a497786,
            i18n::keys::backend::next::vault_not_initialized_1b686d498b, false));
      }
      std::error_code ec;
      // The error_code overload does not throw. A path that cannot be examined, or one that is a
      // directory, counts as not existing and takes the open_vault_at branch.
      const bool exists = std::filesystem::is_regular_file(*path, ec);
      auto opened = exists ? activate_vault(state, *path) : open_vault_at(state, *path);
      if (!opened) return std::unexpected(opened.error());
    }
    // Entered only after the vault has been opened above, then held while the connection is
    // stored. The slot is read again under it.
    auto guard = state.gate->enter_shared();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto vault = require_open_vault(*state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    connected = store_in_vault(state, *vault, *in, *session);
  }
  if (!connected) return std::unexpected(connected.error());
  // Reached only on success, so a failed attempt leaves the remembered secrets as they were. The
  // gate guards ended with their branches.
  remember_server_secret(state, args);
  return collaboration::account_session_json(*connected);
}

// The flags: false only for a stored "0"; a failed read counts as nothing stored.
bool remember_flag(const AppState& state, std::string_view account) {
  auto v = state.secrets->get(kServerAuthTarget, account);
  return !(v && *v == "0");
}
// A failed read and an empty value both count as no secret.
std::optional<std::string> stored_secret(const AppState& state, std::string_view account) {
  auto v = state.secrets->get_raw(kServerAuthTarget, account);
  if (!v || v->empty()) return std::nullopt;
  return std::move(*v);
}

// Tells the form what collab_reveal_saved_auth would return without sending the secrets
// themselves. With nothing stored yet both remember flags read true, while both "set" fields are
// false.
CommandResult collab_get_saved_auth(CommandContext& ctx, const args::collab_get_saved_auth&) {
  const bool password = remember_flag(ctx.state, "remember_password");
  const bool secret = remember_flag(ctx.state, "remember_hmac");
  return json{{"rememberPassword", password},
              {"rememberSecret", secret},
              {"passwordSet", password && stored_secret(ctx.state, "password").has_value()},
              {"apiSecretSet", secret && stored_secret(ctx.state, "hmac").has_value()}};
}

// Only what the user asked to remember is handed out: a secret left behind under a cleared flag
// (by another program, or an interrupted change) stays in the store but is never revealed.
CommandResult collab_reveal_saved_auth(CommandContext& ctx, const args::collab_reveal_saved_auth&) {
  // Both keys are always in the reply; null stands for a cleared flag as well as for a missing
  // secret.
  json out{{"password", nullptr}, {"apiSecret", nullptr}};
  if (remember_flag(ctx.state, "remember_password")) {
    if (auto v = stored_secret(ctx.state, "password")) out["password"] = *v;
  }
  if (remember_flag(ctx.state, "remember_hmac")) {
    if (auto v = stored_secret(ctx.state, "hmac")) out["apiSecret"] = *v;
  }
  return out;
}

// No stored session is a normal answer, null, and only a failed read is an error. The status is
// not tested here, so a caller must look at it before treating the session as connected.
CommandResult collab_get_session(CommandContext& ctx, const args::collab_get_session&) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto session = collaboration::load_collaboration_session(v);
    if (!session) return std::unexpected(collab_error());
    if (!*session) return json(nullptr);
    return collaboration::account_session_json(**session);
  });
}

CommandResult collab_refresh(CommandContext& ctx, const args::collab_refresh&) {
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    // The shared pointer is needed to build the collaboration context; the reference given to the
    // lambda is not enough.
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    auto refreshed =
        collaboration::refresh_account_session(collaboration_context(ctx.state, *vault));
    if (!refreshed) {
      return std::unexpected(remote_code_error(
          refreshed.error(),
          {"ACCOUNT_REFRESH_FAILED", i18n::keys::backend::error::account_refresh_failed_b4ec6f990b,
           i18n::keys::backend::next::account_refresh_failed_74a23ea14a}));
    }
    return collaboration::account_session_json(*refreshed);
  });
}

// Works in three steps: mark the stored session, delete its credential, clear the running platform
// session. An error in either of the first two returns early and leaves the running session set.
CommandResult collab_disconnect(CommandContext& ctx, const args::collab_disconnect&) {
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(vault.error());
  auto session = collaboration::load_collaboration_session(**vault);
  if (!session) return std::unexpected(disconnect_failed());
  if (*session) {
    // Marked before the credential goes, so if the deletion fails the session already carries
    // ACCOUNT_DISCONNECTED.
    if (!collaboration::apply_account_session_error(**vault, (*session)->id, "ACCOUNT_DISCONNECTED",
                                                    true)) {
      return std::unexpected(disconnect_failed());
    }
    platform_client::CredentialStore credentials(ctx.state.secrets);
    if (!credentials.delete_credential((*session)->id)) return std::unexpected(disconnect_failed());
  }
  // Also reached when the vault has no stored session, so disconnecting then still clears the
  // running one and succeeds.
  platform_client::set_platform_session(nullptr);
  return json(nullptr);
}

// An absent value gives the fallback. 0 and 4294967295 are accepted; -1 and 4294967296 set bad and
// return nothing, so the caller must test bad before using the result.
std::optional<std::uint32_t> page_number(const std::optional<std::int64_t>& v,
                                         std::uint32_t fallback, bool& bad) {
  if (!v) return fallback;
  // The cast keeps the comparison in signed 64 bits, and the range test makes the narrowing below
  // lossless.
  if (*v < 0 || *v > static_cast<std::int64_t>(UINT32_MAX)) {
    bad = true;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*v);
}

CommandResult collab_categories(CommandContext& ctx, const args::collab_categories& args) {
  bool bad_index = false, bad_size = false;
  const auto index = page_number(args.pageIndex, 1, bad_index);
  const auto size = page_number(args.pageSize, 20, bad_size);
  // Has to come before the dereferences of index and size below. When both are wrong, pageIndex is
  // named. The test runs ahead of any vault access, so bad arguments are reported even with no
  // vault open.
  if (bad_index || bad_size) {
    return std::unexpected(Rejection::text(invalid_args_text(
        "collab_categories", bad_index ? "pageIndex" : "pageSize", "expected a u32")));
  }
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    auto page = collaboration::list_remote_categories(collaboration_context(ctx.state, *vault),
                                                      *index, *size);
    if (!page) {
      return std::unexpected(remote_code_error(
          page.error(), {"FETCH_CATEGORIES_FAILED",
                         i18n::keys::backend::error::fetch_categories_failed_a1fa849c0d,
                         i18n::keys::backend::next::fetch_categories_failed_0af09c0909}));
    }
    // The last argument turns exceptions off: text that is not JSON gives a discarded value
    // instead of throwing out of the handler.
    return json::parse(*page, nullptr, false);
  });
}

CommandResult collab_create_category(CommandContext& ctx,
                                     const args::collab_create_category& args) {
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    // The name is passed on exactly as received.
    auto made =
        collaboration::create_remote_category(collaboration_context(ctx.state, *vault), args.name);
    if (!made) {
      return std::unexpected(remote_code_error(
          made.error(),
          {"CREATE_CATEGORY_FAILED", i18n::keys::backend::error::create_category_failed_68598a5d7b,
           "backend.next.check_network_and_retry"}));
    }
    return json::parse(*made, nullptr, false);
  });
}

}  // namespace

// The handlers given a message key are those whose commands build a collaboration context:
// connect, refresh, categories and create category.
const CommandHandler collab_connect_handler =
    command_handler<collab_connect>(i18n::keys::backend::error::ipc_worker_failed_61d27ec246);
const CommandHandler collab_get_saved_auth_handler = command_handler<collab_get_saved_auth>();
const CommandHandler collab_reveal_saved_auth_handler = command_handler<collab_reveal_saved_auth>();
const CommandHandler collab_get_session_handler = command_handler<collab_get_session>();
const CommandHandler collab_refresh_handler =
    command_handler<collab_refresh>(i18n::keys::backend::error::ipc_worker_failed_bdab126ce1);
const CommandHandler collab_disconnect_handler = command_handler<collab_disconnect>();
const CommandHandler collab_categories_handler =
    command_handler<collab_categories>(i18n::keys::backend::error::ipc_worker_failed_a239259a36);
const CommandHandler collab_create_category_handler = command_handler<collab_create_category>(
    i18n::keys::backend::error::ipc_worker_failed_61f1f0d8e4);

}  // namespace lorvex::gui
