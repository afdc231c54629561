// The account session store: see account_sessions.h.
#include "infra/collaboration/account_sessions.h"

#include <nlohmann/json.hpp>

#include "core/helpers/rfc3339.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::collaboration {
namespace {

using nlohmann::json;

constexpr auto kSessionStorage = RemoteErrorCode::LocalStorageFailure;

std::unexpected<RemoteErrorCode> session_storage() { return std::unexpected(kSessionStorage); }

// Runs `body` in an immediate transaction; any failure is LOCAL_STORAGE_FAILURE.
template <class Body>
std::expected<void, RemoteErrorCode> session_transaction(vault::Vault& vault, Body&& body) {
  // The body reports failure by returning false, which is turned into an error so that the
  // transaction does not count as done. Which error it was does not matter, since callers see only
  // the storage code.
  auto done = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, vault::VaultError> {
        if (!body(conn)) return std::unexpected(vault::VaultError::integrity("store"));
        return {};
      });
  if (!done) return session_storage();
  return {};
}

// Tasks in other states keep their status and code. A session without matching tasks is a success,
// since an update that touches no row is not an error. It runs on the caller's connection, so the
// pause belongs to the same transaction as the session change.
bool pause_tasks(sqlite::Connection& conn, std::string_view session_id, std::string_view code) {
  return conn
      .execute(
          "UPDATE processing_task SET status='paused',error_code=?2,local_lease_until=NULL WHERE "
          "account_session_id=?1 AND status IN ('queued','running','verification_pending')",
          session_id, code)
      .has_value();
}

}  // namespace

// Upper-case digits are refused, because bindings are compared as plain text and two spellings of
// one value would look like different identities.
bool is_identity_binding(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> identity_binding_of(const AccountSession& session) {
  // A cleared snapshot is the text "null", which parses but is not an object, so an ended session
  // has no binding.
  const json snapshot = json::parse(session.permission_snapshot, nullptr, false);
  if (!snapshot.is_object()) return std::nullopt;
  auto it = snapshot.find("identityBinding");
  if (it == snapshot.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<std::optional<AccountSession>, RemoteErrorCode> load_collaboration_session(
    vault::Vault& vault) {
  AccountSession s;
  std::optional<std::string> endpoint;
  std::string expires;
  bool expired_by_time = false;
  {
    // The inner block releases the statement and the database lock before the expiry handling
    // below, which opens a write transaction of its own on the same vault.
    auto db = vault.lock_db();
    // The last column is 1 only when the expiry is readable and later than now. An unreadable one
    // gives NULL in julianday and so 0, and an expiry equal to the present moment also gives 0.
    auto st = db->prepare(
        "SELECT a.id,a.auth_mode,a.sys_user_id,a.sub_user_id,a.tenant_id,a.permission_snapshot,"
        "a.expires_at,a.status,a.endpoint,a.error_code,"
        "CASE WHEN julianday(a.expires_at) IS NULL THEN 0 WHEN julianday(a.expires_at) > "
        "julianday('now') THEN 1 ELSE 0 END FROM account_session a JOIN collaboration_account c "
        "ON c.account_session_id=a.id WHERE c.id=1");
    if (!st) return session_storage();
    auto row = st->step();
    if (!row) return session_storage();
    // No row means that no account is current, which is an empty success and not a failure.
    if (!*row) return std::optional<AccountSession>{};
    auto id = st->get_text(0);
    auto mode = st->get_text(1);
    auto sys = st->get_text(2);
    auto sub = st->get_optional_text(3);
    auto tenant = st->get_text(4);
    auto snapshot = st->get_text(5);
    auto exp = st->get_text(6);
    auto status = st->get_text(7);
    auto ep = st->get_optional_text(8);
    auto code = st->get_optional_text(9);
    auto later = st->get_int64(10);
    if (!id || !mode || !sys || !sub || !tenant || !snapshot || !exp || !status || !ep || !code ||
        !later) {
      return session_storage();
    }
    // The values follow the member order of AccountSession. The expiry and the endpoint are
    // placeholders here and are filled in below, once they have been checked.
    s = AccountSession{*id,       *mode,        *sys,    *sub, *tenant,
                       *snapshot, std::nullopt, *status, "",   *code};
    endpoint = *ep;
    expires = *exp;
    // An empty expiry also ends up as true here. That does no harm, because the check below looks
    // at this flag only when an expiry is set.
    expired_by_time = *later == 0;
  }
  // A row without an endpoint is damaged, not merely incomplete, since saving always writes one.
  if (!endpoint) return std::unexpected(RemoteErrorCode::IntegrityFailure);
  s.endpoint = *endpoint;
  const json snapshot = json::parse(s.permission_snapshot, nullptr, false);
  if (snapshot.is_discarded()) return std::unexpected(RemoteErrorCode::IntegrityFailure);
  s.permission_snapshot = snapshot.dump();
  // The empty text is how save_account_session stores "no expiry", so it is turned back into an
  // absent value and such a session does not expire by time.
  if (!expires.empty()) s.expires_at = expires;
  // Only an active session is expired here, so one already disconnected or expired keeps its
  // status and error code, and repeated loads do not write again.
  if (s.status == "active" && s.expires_at &&
      (!helpers::is_rfc3339_timestamp(*s.expires_at) || expired_by_time)) {
    if (auto r = apply_account_session_error(vault, s.id, "CREDENTIAL_EXPIRED", true); !r) {
      return std::unexpected(r.error());
    }
    // The copy in memory is brought in line with what was just written, which saves reading the
    // row again.
    s.status = "expired";
    s.error_code = "CREDENTIAL_EXPIRED";
    s.permission_snapshot = "null";
  }
  return s;
}

std::expected<void, RemoteErrorCode> save_account_session(vault::Vault& vault,
                                                          const AccountSession& session) {
  const json snapshot = json::parse(session.permission_snapshot, nullptr, false);
  if (snapshot.is_discarded()) return std::unexpected(RemoteErrorCode::IntegrityFailure);
  const std::string snapshot_text = snapshot.dump();
  // Loading happens outside the transaction because it takes the lock itself and may write an
  // expiry of its own.
  auto current = load_collaboration_session(vault);
  if (!current) return std::unexpected(current.error());
  std::optional<std::string> displaced;
  // Saving the current session again, as a refresh does, displaces nothing, so its tasks are not
  // paused.
  if (*current && (*current)->id != session.id) displaced = (*current)->id;
  return session_transaction(vault, [&](sqlite::Connection& conn) {
    // The old session is ended, its tasks paused, the new row written and the current account
    // repointed in one transaction, so there is no state with two active sessions from a
    // half-finished switch.
    if (displaced) {
      if (!conn.execute("UPDATE account_session SET status='disconnected',permission_snapshot=?2,"
                        "error_code='ACCOUNT_DISCONNECTED' WHERE id=?1",
                        *displaced, "null")) {
        return false;
      }
      if (!pause_tasks(conn, *displaced, "ACCOUNT_DISCONNECTED")) return false;
    }
    // For a known id only the snapshot, expiry, status and error code change; auth mode, principal
    // and endpoint keep their first values. A save also reactivates an expired session and clears
    // its error.
    if (!conn.execute(
            "INSERT INTO account_session (id,auth_mode,sys_user_id,sub_user_id,tenant_id,"
            "permission_snapshot,expires_at,status,endpoint,error_code) VALUES "
            "(?1,?2,?3,?4,?5,?6,?7,'active',?8,NULL) ON CONFLICT(id) DO UPDATE SET "
            "permission_snapshot=excluded.permission_snapshot,expires_at=excluded.expires_at,"
            "status='active',error_code=NULL",
            session.id, session.auth_mode, session.sys_user_id, session.sub_user_id,
            session.tenant_id, snapshot_text, session.expires_at.value_or(""), session.endpoint)) {
      return false;
    }
    // The account table has the single row 1, so the conflict branch moves the pointer to the new
    // session instead of adding a second account.
    return conn
        .execute(
            "INSERT INTO collaboration_account(id,account_session_id) VALUES (1,?1) ON "
            "CONFLICT(id) DO UPDATE SET account_session_id=excluded.account_session_id",
            session.id)
        .has_value();
  });
}

std::expected<void, RemoteErrorCode> apply_account_session_error(vault::Vault& vault,
                                                                 std::string_view session_id,
                                                                 std::string_view code,
                                                                 bool deactivate) {
  std::optional<std::string> snapshot;
  // There are three outcomes: deactivating clears the snapshot and sets the status,
  // PERMISSION_DENIED cuts the snapshot down to the binding, and other codes change only the error
  // code. The tasks are paused in each case.
  if (deactivate) {
    snapshot = "null";
  } else if (code == "PERMISSION_DENIED") {
    // This load may itself record an expiry through this function, but that inner call deactivates
    // and so does not come back to this branch.
    auto current = load_collaboration_session(vault);
    if (!current) return std::unexpected(current.error());
    json binding = nullptr;
    if (*current && (*current)->id == session_id) {
      const json s = json::parse((*current)->permission_snapshot, nullptr, false);
      if (s.is_object()) {
        if (auto it = s.find("identityBinding"); it != s.end()) binding = *it;
      }
    }
    // The permissions are dropped but the binding stays, so that a later refresh can still tell
    // whether the platform names the same identity. For a session that is not the current one the
    // binding is null.
    snapshot = json{{"identityBinding", binding}}.dump();
  }
  // This status is written only when deactivating; in the other two cases the session keeps the
  // one it has.
  const std::string status = code == "ACCOUNT_DISCONNECTED" ? "disconnected" : "expired";
  return session_transaction(vault, [&](sqlite::Connection& conn) {
    std::expected<void, sqlite::Error> u;
    if (deactivate) {
      u = conn.execute(
          "UPDATE account_session SET status=?2,error_code=?3,permission_snapshot=?4 WHERE id=?1",
          session_id, status, code, *snapshot);
    } else if (snapshot) {
      u = conn.execute(
          "UPDATE account_session SET error_code=?2,permission_snapshot=?3 WHERE id=?1", session_id,
          code, *snapshot);
    } else {
      u = conn.execute("UPDATE account_session SET error_code=?2 WHERE id=?1", session_id, code);
    }
    return u.has_value() && pause_tasks(conn, session_id, code);
  });
}

}  // namespace lorvex::collaboration
