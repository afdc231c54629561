// PROVISIONAL account connection and refresh: see account_connection.h.
#include "infra/collaboration/account_connection.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/collaboration/account_sessions.h"
#include "infra/collaboration/wiki_articles.h"

namespace lorvex::collaboration {
namespace {

using json = nlohmann::json;
using R = RemoteErrorCode;

// Form feed and vertical tab count as well as spaces and line breaks. One hit anywhere is enough,
// so the token "a. b.c" is refused before anything is sent.
bool has_space(std::string_view s) {
  for (unsigned char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return true;
  }
  return false;
}

// The empty text is blank too, because the loop finds nothing to object to. White space inside
// other text, as in "a b", does not make it blank.
bool blank(std::string_view s) {
  for (unsigned char c : s) {
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r')) return false;
  }
  return true;
}

// A principal member: a text, or an object whose `id` is a text or an integer.
std::optional<std::string> principal_member(const json& doc, std::string_view key) {
  auto it = doc.find(key);
  // An explicit null is treated like an absent member. For tenant and sysUser the caller turns
  // that into a failure; for subUser it means there is no sub-user.
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto id = it->find("id");
    if (id != it->end()) {
      if (id->is_string()) return id->get<std::string>();
      // A numeric id becomes decimal text, so {"id": 42} and {"id": "42"} name the same principal
      // when a refresh compares them.
      if (id->is_number_integer()) return std::to_string(id->get<std::int64_t>());
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<AccountSession, RemoteErrorCode> session_from_document(std::string_view session_id,
                                                                     std::string_view endpoint,
                                                                     std::string_view auth_mode,
                                                                     std::string_view document) {
  // With exceptions switched off, malformed text gives a discarded value. That value is not an
  // object, so the next check covers both broken JSON and a document of the wrong shape.
  const json doc = json::parse(document, nullptr, false);
  if (!doc.is_object()) return std::unexpected(R::RemoteFailure);
  // The binding is checked before the principal, so a document lacking both ends in
  // IntegrityFailure, not RemoteFailure.
  auto binding = doc.find("identityBinding");
  if (binding == doc.end() || !binding->is_string() ||
      !is_identity_binding(binding->get<std::string>())) {
    return std::unexpected(R::IntegrityFailure);
  }
  auto tenant = principal_member(doc, "tenant");
  auto sys_user = principal_member(doc, "sysUser");
  if (!tenant || !sys_user) return std::unexpected(R::RemoteFailure);
  AccountSession s;
  s.id = std::string(session_id);
  s.endpoint = std::string(endpoint);
  s.auth_mode = std::string(auth_mode);
  s.tenant_id = *tenant;
  s.sys_user_id = *sys_user;
  // The sub-user stays optional: an account without one is complete, whereas tenant and sysUser
  // are required above.
  s.sub_user_id = principal_member(doc, "subUser");
  // The whole document is kept, not just the members read here, because identity_binding_of and
  // account_display_names later read the binding and the names back out of the snapshot.
  s.permission_snapshot = doc.dump();
  // The expiry text is taken over unchecked. load_collaboration_session judges it, and it ends an
  // active session whose expiry is not a valid timestamp.
  if (auto exp = doc.find("permissionExpiresAt"); exp != doc.end() && exp->is_string()) {
    s.expires_at = exp->get<std::string>();
  }
  s.status = "active";
  return s;
}

// Works only on its arguments and writes nothing to the vault. The result lasts only once
// store_connected_session has been called with it and the same credential.
std::expected<AccountSession, RemoteErrorCode> connect_account_session(
    const PlatformTransport& transport, std::string_view session_id, std::string_view endpoint,
    const platform_client::PlatformCredential& credential) {
  std::string mode;
  if (credential.mode == platform_client::CredentialMode::jwt) {
    const std::string& t = credential.token;
    // Two dots alone do not prove three filled parts, so the edges and neighbouring dots are
    // checked too: "a.b.c" passes, while ".b.c", "a.b." and "a..c" each have two dots and are
    // refused.
    const auto dots = std::count(t.begin(), t.end(), '.');
    if (t.empty() || has_space(t) || dots != 2 || t.front() == '.' || t.back() == '.' ||
        t.find("..") != std::string::npos) {
      return std::unexpected(R::InvalidInput);
    }
    mode = "jwt";
  } else {
    if (blank(credential.api_key) || blank(credential.secret)) {
      return std::unexpected(R::InvalidInput);
    }
    mode = "hmac";
  }
  // A transport without a probe is reported as a missing network. This comes after the credential
  // checks, so a malformed credential gives InvalidInput even when there is no transport.
  if (!transport.probe) return std::unexpected(R::NetworkUnavailable);
  auto doc = transport.probe(endpoint, credential, kSessionPath);
  if (!doc) return std::unexpected(doc.error());
  return session_from_document(session_id, endpoint, mode, *doc);
}

std::expected<void, RemoteErrorCode> store_connected_session(
    const RemoteContext& ctx, const AccountSession& session,
    const platform_client::PlatformCredential& credential) {
  // The previous session must be read before the new one is saved, because saving repoints the
  // vault's current account and the old id could then no longer be found here.
  auto previous = load_collaboration_session(*ctx.vault);
  // A stored session that is unusable (expired by time) still names its credential.
  if (!previous && previous.error() == R::LocalStorageFailure) {
    return std::unexpected(previous.error());
  }
  // The credential goes in first so that a session never becomes current without one; if this
  // fails, the stored session is still the old one.
  if (auto saved = ctx.credentials->save_credential(session.id, credential); !saved) {
    return saved;
  }
  if (auto stored = save_account_session(*ctx.vault, session); !stored) {
    (void)ctx.credentials->delete_credential(session.id);
    return stored;
  }
  // When the same session id is connected again, the credential saved above already belongs to it,
  // so deleting by the old id would remove the new credential.
  if (previous && *previous && (*previous)->id != session.id) {
    return ctx.credentials->delete_credential((*previous)->id);
  }
  return {};
}

std::expected<AccountSession, RemoteErrorCode> refresh_account_session(const RemoteContext& ctx) {
  auto current = load_active_session(ctx);
  if (!current) return std::unexpected(current.error());
  auto doc = remote_data_call(ctx, "GET", kSessionPath, "");
  if (!doc) return std::unexpected(doc.error());
  // The id, endpoint and auth mode are carried over from the current session; only what the
  // document states can change in a refresh.
  auto fresh = session_from_document(current->id, current->endpoint, current->auth_mode, *doc);
  if (!fresh) return std::unexpected(fresh.error());
  // This comparison has to come before the save, because the upsert in save_account_session does
  // not rewrite the principal columns of an existing row. A sub-user that appears or vanishes
  // counts as a change. The fresh binding is always present, so a current session whose snapshot
  // holds none is a change as well.
  if (fresh->tenant_id != current->tenant_id || fresh->sys_user_id != current->sys_user_id ||
      fresh->sub_user_id != current->sub_user_id ||
      identity_binding_of(*fresh) != identity_binding_of(*current)) {
    return std::unexpected(handle_session_error(ctx, *current, R::AccountIdentityChanged));
  }
  if (auto saved = save_account_session(*ctx.vault, *fresh); !saved) {
    return std::unexpected(saved.error());
  }
  return fresh;
}

json account_session_json(const AccountSession& s) {
  json snapshot = json::parse(s.permission_snapshot, nullptr, false);
  // Unreadable snapshot text becomes a JSON null, so the page still gets the other members.
  if (snapshot.is_discarded()) snapshot = nullptr;
  return json{{"id", s.id},
              {"endpoint", s.endpoint},
              {"auth_mode", s.auth_mode},
              {"principal",
               {{"tenant", s.tenant_id},
                {"sys_user", s.sys_user_id},
                {"sub_user", s.sub_user_id ? json(*s.sub_user_id) : json(nullptr)}}},
              {"snapshot", std::move(snapshot)},
              {"status", s.status},
              {"expires_at", s.expires_at ? json(*s.expires_at) : json(nullptr)},
              {"error_code", s.error_code ? json(*s.error_code) : json(nullptr)}};
}

std::expected<void, RemoteErrorCode> disconnect_account_session(const RemoteContext& ctx) {
  // An expired session is still returned by the load, so it can be disconnected like an active
  // one.
  auto session = load_collaboration_session(*ctx.vault);
  if (!session) return std::unexpected(session.error());
  if (!*session) return {};
  // The session is ended before its credential is deleted. If recording fails, the credential is
  // left in place and the call can be repeated.
  if (auto recorded =
          apply_account_session_error(*ctx.vault, (*session)->id, "ACCOUNT_DISCONNECTED", true);
      !recorded) {
    return std::unexpected(recorded.error());
  }
  return ctx.credentials->delete_credential((*session)->id);
}

namespace {
// Only the object form carries a name: {"tenant": {"name": " North "}} gives "North", while
// {"tenant": "t1"} is a usable principal but gives none. A cleared or unreadable snapshot is not
// an object and gives none either.
std::optional<std::string> trimmed_name(const nlohmann::json& snapshot, std::string_view member) {
  if (!snapshot.is_object()) return std::nullopt;
  auto it = snapshot.find(member);
  if (it == snapshot.end() || !it->is_object()) return std::nullopt;
  auto name = it->find("name");
  if (name == it->end() || !name->is_string()) return std::nullopt;
  std::string text(helpers::trim_white_space(name->get<std::string>()));
  if (text.empty()) return std::nullopt;
  return text;
}
}  // namespace

AccountDisplayNames account_display_names(const AccountSession& session) {
  const nlohmann::json snapshot =
      nlohmann::json::parse(session.permission_snapshot, nullptr, false);
  AccountDisplayNames names;
  names.tenant_name = trimmed_name(snapshot, "tenant");
  names.user_name = trimmed_name(snapshot, "subUser");
  // The system user is the fallback also when a sub-user exists but its name is missing or blank.
  if (!names.user_name) names.user_name = trimmed_name(snapshot, "sysUser");
  return names;
}

}  // namespace lorvex::collaboration
