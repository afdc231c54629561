// What the collaboration commands share: see collaboration_support.h.
#include "gui/commands/collaboration_support.h"

#include <mutex>
#include <thread>

#include "core/helpers/unicode_text.h"
#include "gui/agent/push_error_map.h"
#include "gui/chat/commands/platform_models.h"
#include "infra/config/config_load.h"
#include "infra/i18n/message_keys.h"
#include "infra/platform_client/platform_session.h"
#include "infra/platform_client/platform_transport.h"
#include "infra/platform_client/vault_request_journal.h"

namespace lorvex::gui {
namespace {

using collaboration::PushError;
using collaboration::SyncError;
using RC = chat::RemoteErrorCode;

// Built on first use, so it is ready however early a caller comes. It guards the function kept in
// transport_maker() and nothing else.
std::mutex& transport_mutex() {
  static std::mutex m;
  return m;
}
// Holds the replacement transport maker; it starts empty, and empty means the default transport.
// The accessor returns a bare reference, so a caller must hold transport_mutex() for as long as it
// reads, calls or assigns the function.
std::function<
    collaboration::PlatformTransport(std::shared_ptr<const platform_client::CredentialStore>)>&
transport_maker() {
  static std::function<collaboration::PlatformTransport(
      std::shared_ptr<const platform_client::CredentialStore>)>
      make;
  return make;
}

// Narrows the chat's remote codes to the ones the account error mapping keeps apart. Whatever has
// no case becomes remote_failure: PermissionDenied stays permission_denied, but
// CredentialStoreUnavailable turns into remote_failure. A newly added remote code also lands there
// until it gets a case.
RemoteErrorCode gui_code(RC code) {
  switch (code) {
    case RC::AccountNotConnected:
      return RemoteErrorCode::account_not_connected;
    case RC::CredentialExpired:
      return RemoteErrorCode::credential_expired;
    case RC::AccountIdentityChanged:
      return RemoteErrorCode::account_identity_changed;
    case RC::NetworkUnavailable:
      return RemoteErrorCode::network_unavailable;
    case RC::PermissionDenied:
      return RemoteErrorCode::permission_denied;
    default:
      return RemoteErrorCode::remote_failure;
  }
}

// Carries the same code and the same two message keys as sync_failed(), so a remote failure that
// falls back reads like a local one. Change both together.
const RemoteErrorFallback kSyncFallback{"SYNC_FAILED",
                                        i18n::keys::backend::error::sync_failed_cd5aebe823,
                                        i18n::keys::backend::next::sync_failed_0692b1e48d};

CommandError sync_failed(CommandParams params = {}) {
  return command_error("SYNC_FAILED", i18n::keys::backend::error::sync_failed_cd5aebe823,
                       i18n::keys::backend::next::sync_failed_0692b1e48d, false, params);
}
// A stale sync passes no parameters; an invalid push target passes its detail as `reason`.
CommandError sync_stale(CommandParams params = {}) {
  return command_error("SYNC_STALE", i18n::keys::backend::error::sync_stale_5ce3d4f1b8,
                       i18n::keys::backend::next::sync_stale_9f2b4a7d16, true, params);
}
// Only the code varies: a needed confirmation and a real conflict show the same two texts, and the
// caller tells them apart by CONFIRMATION_REQUIRED or SYNC_CONFLICT_REQUIRED.
CommandError sync_conflict(std::string_view code = "SYNC_CONFLICT_REQUIRED") {
  return command_error(code, i18n::keys::backend::error::sync_conflict_required_6df4e5a2c7,
                       i18n::keys::backend::next::sync_conflict_required_a03c5b8e27, false);
}
CommandError sync_no_version() {
  return command_error("SYNC_NO_VERSION", i18n::keys::backend::error::sync_no_version_bc49daf712,
                       i18n::keys::backend::next::sync_no_version_f581a0d37c, false);
}

// The request journal over whatever vault is open when a relayed call asks: one journal for the
// whole session, across vault switches; the rows are written by the vault's journal.
class SlotRequestJournal final : public platform_client::PlatformRequestJournal {
 public:
  // Keeps the slot rather than a vault, so the journal stays valid when the open vault changes.
  explicit SlotRequestJournal(std::shared_ptr<VaultSlot> slot) : slot_(std::move(slot)) {}
  // Looks up the vault afresh on each call. With no vault open it answers PLATFORM_VAULT_CLOSED
  // and no row is read or written; the two methods below follow the same pattern.
  std::expected<std::string, platform_client::PlatformCallError> find_or_create_platform_request(
      std::string_view kind, std::string_view batch_key) override {
    auto j = journal();
    if (!j) return std::unexpected(closed());
    return j->find_or_create_platform_request(kind, batch_key);
  }
  std::expected<std::string, platform_client::PlatformCallError> reset_platform_request(
      std::string_view kind, std::string_view batch_key) override {
    auto j = journal();
    if (!j) return std::unexpected(closed());
    return j->reset_platform_request(kind, batch_key);
  }
  std::expected<void, platform_client::PlatformCallError> set_platform_request_state(
      std::string_view id, platform_client::PlatformRequestState state) override {
    auto j = journal();
    if (!j) return std::unexpected(closed());
    return j->set_platform_request_state(id, state);
  }

 private:
  static platform_client::PlatformCallError closed() {
    return {"PLATFORM_VAULT_CLOSED", {}, false};
  }
  // Returns nullopt when the slot is empty, which the callers turn into closed(). The wrapper is
  // made per call and not cached, because a cached one would stay tied to a vault that has since
  // been switched away.
  std::optional<platform_client::VaultPlatformRequestJournal> journal() const {
    auto v = current_vault(*slot_);
    if (!v) return std::nullopt;
    return platform_client::VaultPlatformRequestJournal(v);
  }
  std::shared_ptr<VaultSlot> slot_;
};

}  // namespace

// Takes only the secret store from the state; the overload below does the work.
collaboration::RemoteContext collaboration_context(const AppState& state,
                                                   std::shared_ptr<vault::Vault> vault) {
  return collaboration_context(state.secrets, std::move(vault));
}

collaboration::RemoteContext collaboration_context(std::shared_ptr<platform::SecretStore> secrets,
                                                   std::shared_ptr<vault::Vault> vault) {
  // One credential store is shared by the context and its transport, so both work with the same
  // object.
  auto credentials = std::make_shared<platform_client::CredentialStore>(std::move(secrets));
  collaboration::RemoteContext ctx;
  ctx.vault = std::move(vault);
  ctx.credentials = credentials;
  // The lock is held while the maker runs, not just while it is looked up, so it can't be replaced
  // in the middle of a call. The mutex is not recursive: a maker must not call
  // collaboration_context or set_collaboration_transport_for_tests itself.
  std::lock_guard lock(transport_mutex());
  ctx.transport = transport_maker() ? transport_maker()(credentials)
                                    : collaboration::default_platform_transport(credentials);
  return ctx;
}

void set_collaboration_transport_for_tests(
    std::function<
        collaboration::PlatformTransport(std::shared_ptr<const platform_client::CredentialStore>)>
        make) {
  std::lock_guard lock(transport_mutex());
  // Affects contexts built from now on; one that already exists keeps the transport it was given.
  transport_maker() = std::move(make);
}

CommandError remote_code_error(RC code, const RemoteErrorFallback& fallback) {
  return remote_account_error(gui_code(code), fallback);
}

// Translates each push failure kind into the matching form and leaves the choice of code and text
// to map_push_error. Only two kinds carry data across, the vault error and the remote code;
// `detail` is not passed on. A new kind needs a case here, or the form keeps its initial value.
CommandError push_error_to_command_error(const PushError& e) {
  PushFailure f;
  switch (e.kind) {
    case PushError::Kind::Vault:
      f.form = PushFailure::Form::storage;
      f.storage = e.vault;
      break;
    case PushError::Kind::Collaboration:
      f.form = PushFailure::Form::remote;
      f.remote = e.code;
      break;
    case PushError::Kind::NoVersion:
      f.form = PushFailure::Form::no_version;
      break;
    case PushError::Kind::IntegrityFailed:
      f.form = PushFailure::Form::version_integrity_failed;
      break;
    case PushError::Kind::ConfirmationRequired:
      f.form = PushFailure::Form::confirmation_required;
      break;
    case PushError::Kind::TargetInvalid:
      f.form = PushFailure::Form::target_invalid;
      break;
    case PushError::Kind::RemoteConflict:
      f.form = PushFailure::Form::remote_conflict;
      break;
    case PushError::Kind::Serialization:
      f.form = PushFailure::Form::serialization;
      break;
  }
  return map_push_error(f);
}

// Picks the answer by the outer kind, and for a failed push by the kind nested inside it. Both
// nested errors are optional, so each is tested before it is read.
CommandError map_sync_error(const SyncError& e) {
  using K = SyncError::Kind;
  switch (e.kind) {
    case K::Vault: {
      // Without a vault error attached, the parameter is still sent, with an empty reason.
      const std::string reason = e.vault ? e.vault->message() : std::string();
      return sync_failed({{"reason", reason}});
    }
    case K::Push: {
      // A push failure without its details can only be answered as the general SYNC_FAILED.
      if (!e.push) return sync_failed();
      const PushError& p = *e.push;
      switch (p.kind) {
        case PushError::Kind::Collaboration:
          return remote_code_error(p.code, kSyncFallback);
        case PushError::Kind::NoVersion:
          return sync_no_version();
        case PushError::Kind::ConfirmationRequired:
          return sync_conflict("CONFIRMATION_REQUIRED");
        case PushError::Kind::TargetInvalid:
          return sync_stale({{"reason", p.detail}});
        case PushError::Kind::RemoteConflict:
          return sync_conflict();
        // Takes in the Vault, IntegrityFailed and Serialization kinds. A vault error nested in a
        // push therefore loses its message here, while one reported directly by the sync keeps it
        // as `reason`.
        default:
          return sync_failed();
      }
    }
    case K::Collaboration:
      return remote_code_error(e.code, kSyncFallback);
    case K::NotConnected:
      return command_error("SYNC_NOT_CONNECTED",
                           i18n::keys::backend::error::sync_not_connected_3ac1f2d9b4,
                           i18n::keys::backend::next::sync_not_connected_6f0c9a1d2e, false);
    case K::InvalidInput:
      return command_error("INVALID_INPUT", i18n::keys::backend::error::invalid_input_995da1191a,
                           "error.invalid_input_next_step", false);
    case K::NoVersion:
      return sync_no_version();
    case K::NeedsCategory:
      return command_error("SYNC_NEEDS_CATEGORY",
                           i18n::keys::backend::error::sync_needs_category_ab38c9e601,
                           i18n::keys::backend::next::sync_needs_category_e4709fc26b, false);
    case K::ConflictRequired:
      return sync_conflict();
    case K::InProgress:
      return command_error("SYNC_IN_PROGRESS",
                           i18n::keys::backend::error::sync_in_progress_4bd2c1e7a9,
                           i18n::keys::backend::next::sync_in_progress_8e1a3f6c05, true);
    case K::Stale:
      return sync_stale();
    case K::ApprovalPending:
      return command_error("SYNC_APPROVAL_PENDING",
                           i18n::keys::backend::error::sync_approval_pending_7e05f6b3d8,
                           i18n::keys::backend::next::sync_approval_pending_b14d6c9f38, false);
    case K::RebindFailed:
      return command_error(
          "SYNC_REBIND_FAILED", i18n::keys::backend::error::sync_rebind_failed_8f16a7c4e9,
          i18n::keys::backend::next::sync_rebind_failed_c25e7da049, true, {{"reason", e.detail}});
    case K::HashMismatch:
      return command_error("SYNC_HASH_MISMATCH",
                           i18n::keys::backend::error::sync_hash_mismatch_9a27b8d5f0,
                           i18n::keys::backend::next::sync_hash_mismatch_d36f8eb15a, true);
  }
  // Every case above returns, so this is reached only by a kind that has no case, and it gives
  // such a kind the general failure.
  return sync_failed();
}

// Lets a command go on only with an active session. Account and credential trouble, a vault with
// no session and a session with another status get one shared answer; a network failure and the
// remaining remote codes keep their own codes.
std::expected<collaboration::AccountSession, CommandError> require_editor_account(
    vault::Vault& vault) {
  auto unavailable = [] {
    return command_error("REMOTE_ACCOUNT_UNAVAILABLE", "backend.error.remote_account_unavailable",
                         "backend.next.remote_account_unavailable", false);
  };
  auto session = collaboration::load_collaboration_session(vault);
  if (!session) {
    switch (session.error()) {
      case RC::AccountNotConnected:
      case RC::CredentialExpired:
      case RC::AccountIdentityChanged:
      case RC::CredentialStoreUnavailable:
        return std::unexpected(unavailable());
      case RC::NetworkUnavailable:
        return std::unexpected(command_error(
            "NETWORK_UNAVAILABLE", i18n::keys::backend::error::network_unavailable_156c4a73d3,
            i18n::keys::backend::next::network_unavailable_6ef1152bc4, true));
      default:
        // The code names the precise failure while the texts stay general, so a caller can still
        // tell such failures apart.
        return std::unexpected(command_error(chat::remote_error_code_word(session.error()),
                                             "backend.error.remote_failure",
                                             "backend.next.remote_failure", true));
    }
  }
  // Two layers are unwrapped: the load succeeded, yet it may have found no session. The emptiness
  // test must come first, since the status can't be read from an empty optional.
  if (!*session || (*session)->status != "active") return std::unexpected(unavailable());
  return std::move(**session);
}

// Loads the session, builds and fully equips a client, then publishes it. Failing to load a
// session or to make a client is not reported; `client` just stays empty, and that empty value is
// published too.
void start_platform_client(const AppState& state) {
  std::optional<collaboration::AccountSession> session;
  // `v` holds the vault for the duration of the load, even if the slot is switched meanwhile.
  if (auto v = current_vault(*state.vault_slot)) {
    if (auto loaded = collaboration::load_collaboration_session(*v); loaded && *loaded) {
      session = std::move(**loaded);
    }
  }
  platform_client::SharedPlatformClient client;
  if (session) {
    auto credentials = std::make_shared<platform_client::CredentialStore>(state.secrets);
    auto made = platform_client::make_platform_client(session->endpoint, session->id, credentials);
    if (made) {
      client = std::move(*made);
      client->timeout = std::chrono::seconds(60);
      // Given the slot and not the vault loaded above, so requests made after a vault switch are
      // recorded in the newly opened vault.
      client->journal = std::make_shared<SlotRequestJournal>(state.vault_slot);
      // Renewal goes to the configured server, with the refresh token of a bearer credential.
      const bool use_config = state.config_file_in_use;
      // Runs long after this function has returned, so everything is captured by value. The client
      // itself is not captured, which keeps it from owning a callback that owns it back.
      // `use_config` stays as it was at the start.
      client->refresh_credential =
          [credentials, account = session->id,
           use_config]() -> std::expected<void, platform_client::PlatformCallError> {
        // Shared answer for each step that fails before a new credential is in hand: the user has
        // to log in again.
        const platform_client::PlatformCallError login{"PLATFORM_LOGIN_REQUIRED", {}, false};
        if (!use_config) return std::unexpected(login);
        // Read again at each renewal, so a server changed in the configuration counts without a
        // new client.
        auto config = config::load_global_config();
        if (!config || !config->server.origin) return std::unexpected(login);
        // An origin of blanks only, such as "  ", trims to an empty string and is refused like a
        // missing one.
        const std::string origin(helpers::trim_white_space(*config->server.origin));
        if (origin.empty()) return std::unexpected(login);
        auto stored = credentials->load_credential(account);
        // The order matters: the credential is known to exist before its mode is read, and the
        // token is known to be present before it is tested for being empty.
        if (!stored || stored->mode != platform_client::CredentialMode::jwt ||
            !stored->refresh_token || stored->refresh_token->empty()) {
          return std::unexpected(login);
        }
        platform_client::PlatformTransport wire(
            platform_client::PlatformHttpClient{std::chrono::seconds(30), std::chrono::seconds(60)},
            platform_client::PlatformHttpClient{std::chrono::seconds(30),
                                                std::chrono::milliseconds(0)});
        auto renewed = wire.refresh_account_token(origin, *stored->refresh_token);
        if (!renewed) return std::unexpected(login);
        // Stored under the same account id it was loaded from. The code differs from the login one
        // because the renewal itself succeeded and only saving it failed.
        if (!credentials->save_credential(account, *renewed)) {
          return std::unexpected(
              platform_client::PlatformCallError{"PLATFORM_CREDENTIAL_INVALID", {}, false});
        }
        return {};
      };
    }
  }
  // Runs with or without an account, since these services depend on the state and not on the
  // client.
  install_collaboration_services(state);
  // Comes after the timeout, journal and refresher are set, so no user of the session sees a
  // half-equipped client. An empty client replaces the one of an earlier account.
  platform_client::set_platform_session(client);
  if (client) reconcile_in_background(state);
}

}  // namespace lorvex::gui
