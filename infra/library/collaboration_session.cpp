// The collaboration account's session: see collaboration_session.h.
#include "infra/library/collaboration_session.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"

namespace lorvex::library {
namespace {

using vault::db_error;
using vault::VaultError;

// The `name` of the snapshot's `member` object as stored, when it is a text that is not blank
// after trimming.
std::optional<std::string> snapshot_name(const std::string& snapshot, const char* member) {
  // With exceptions turned off, text that is not JSON gives a discarded value instead of throwing,
  // so a damaged snapshot only means that no name is found.
  const nlohmann::json value = nlohmann::json::parse(snapshot, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto it = value.find(member);
  if (it == value.end() || !it->is_object()) return std::nullopt;
  auto name = it->find("name");
  // The iterator belongs to the member object, so it is compared with that object's end, not with
  // the end of the whole snapshot.
  if (name == it->end() || !name->is_string()) return std::nullopt;
  const auto& text = name->get_ref<const std::string&>();
  // Trimming serves only this test; the text is returned with its outer blanks, and a caller that
  // wants them gone trims it itself.
  if (helpers::trim_white_space(text).empty()) return std::nullopt;
  // The reference points into the local JSON value, so the name is copied into the result before
  // that value is destroyed.
  return text;
}

}  // namespace

std::expected<std::optional<CollaborationSession>, VaultError> load_collaboration_session(
    vault::Vault& vault) {
  // Declared before the statement, so the lock outlives it: the statement is destroyed while the
  // connection is still held.
  auto db = vault.lock_db();
  auto st = db->prepare(
      "SELECT s.status, s.endpoint, s.sys_user_id, s.sub_user_id, s.tenant_id, "
      "s.permission_snapshot, s.id FROM collaboration_account c JOIN account_session s ON s.id = "
      "c.account_session_id WHERE c.id = 1");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  auto row = st->step();
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  // The inner join gives no row when no account is bound, and also when the account's session id
  // matches no session; both are answered as none, not as an error.
  if (!*row) return std::optional<CollaborationSession>();
  // The column numbers below follow the SELECT list, so the two must be changed together.
  CollaborationSession s;
  s.status = st->column_text(0);
  // A NULL endpoint stays absent instead of becoming an empty text.
  if (!st->is_null(1)) s.endpoint = st->column_text(1);
  s.sys_user_id = st->column_text(2);
  if (!st->is_null(3)) s.sub_user_id = st->column_text(3);
  s.tenant_id = st->column_text(4);
  s.permission_snapshot = st->column_text(5);
  s.id = st->column_text(6);
  return std::optional<CollaborationSession>(std::move(s));
}

std::expected<std::optional<CollaborationAccountStatus>, VaultError>
load_collaboration_account_status(vault::Vault& vault) {
  // One lock covers both the update and the read after it, so the status returned already includes
  // an expiry recorded here.
  auto db = vault.lock_db();
  // The expiry is compared as a point in time (julianday reads the stored UTC text whatever its
  // fraction digits); a text that is no time is never taken as past.
  auto expired = db->execute(
      "UPDATE account_session SET status = 'expired', error_code = 'CREDENTIAL_EXPIRED' "
      "WHERE id = (SELECT account_session_id FROM collaboration_account WHERE id = 1) "
      "AND status = 'active' AND julianday(expires_at) IS NOT NULL "
      "AND julianday(expires_at) < julianday('now')");
  // How many rows changed does not matter: the SELECT below reads the stored state either way.
  if (!expired) return std::unexpected(db_error(std::move(expired.error())));
  auto st = db->prepare(
      "SELECT s.status, s.error_code FROM collaboration_account c JOIN account_session s ON "
      "s.id = c.account_session_id WHERE c.id = 1");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  auto row = st->step();
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  if (!*row) return std::optional<CollaborationAccountStatus>();
  CollaborationAccountStatus out;
  out.status = st->column_text(0);
  if (!st->is_null(1)) out.error_code = st->column_text(1);
  return std::optional<CollaborationAccountStatus>(std::move(out));
}

// A blank or missing name passes the turn to the next member: with a blank subUser name and " Ann
// " for sysUser, the result is "Ann". The sub-user id is not consulted, unlike in
// session_user_label.
std::optional<std::string> account_display_name(const CollaborationSession& session) {
  for (const char* member : {"subUser", "sysUser", "tenant"}) {
    if (auto name = snapshot_name(session.permission_snapshot, member)) {
      return std::string(helpers::trim_white_space(*name));
    }
  }
  std::string id(helpers::trim_white_space(session.sys_user_id));
  if (!id.empty()) return id;
  return std::nullopt;
}

std::string session_user_label(const CollaborationSession& session) {
  if (auto name = snapshot_name(session.permission_snapshot, "subUser")) return *name;
  if (auto name = snapshot_name(session.permission_snapshot, "sysUser")) return *name;
  // The ids are returned as stored, without the trimming and blank test that account_display_name
  // applies.
  return session.sub_user_id.value_or(session.sys_user_id);
}

std::string session_tenant_label(const CollaborationSession& session) {
  if (auto name = snapshot_name(session.permission_snapshot, "tenant")) return *name;
  return session.tenant_id;
}

std::expected<bool, VaultError> disconnect_session_of_other_server(
    vault::Vault& vault, std::string_view platform_origin) {
  // The load takes and releases the connection lock itself, so it has to finish before this
  // function takes the lock for the update.
  auto session = load_collaboration_session(vault);
  if (!session) return std::unexpected(std::move(session.error()));
  // A session that is already expired or disconnected keeps its status and its error code.
  if (!*session || (*session)->status != "active") return false;
  // same_origin is false when either side has no origin, so an active session whose endpoint
  // yields none is disconnected as well.
  if (same_origin((*session)->endpoint.value_or(""), platform_origin)) return false;
  auto db = vault.lock_db();
  auto r = db->execute(
      "UPDATE account_session SET status = 'disconnected' WHERE id = (SELECT "
      "account_session_id FROM collaboration_account WHERE id = 1)");
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return true;
}

std::expected<void, VaultError> record_account_session_error(vault::Vault& vault,
                                                             std::string_view code_word) {
  auto db = vault.lock_db();
  // The update has no condition on the status: whatever it was, it becomes 'expired' and the code
  // replaces any earlier one. Without a bound session no row matches, which still counts as
  // success.
  auto r = db->execute(
      "UPDATE account_session SET status = 'expired', error_code = ?1 WHERE id = (SELECT "
      "account_session_id FROM collaboration_account WHERE id = 1)",
      std::string(code_word));
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

}  // namespace lorvex::library
