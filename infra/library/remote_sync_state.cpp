// Remote sync state writers. The time stamp is taken once per call, so `remote_checked_at` and
// `updated_at` of one update are equal.
#include "infra/library/remote_sync_state.h"

#include "infra/common/ids.h"
#include "infra/library/document_reads.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

// The filter on 'active' makes a repeated call harmless: an already archived binding no longer
// matches, so its updated_at keeps the time of the first archiving.
std::expected<void, VaultError> archive_wiki_binding(vault::Vault& vault,
                                                     std::string_view document_id,
                                                     std::string_view account_session_id,
                                                     std::string_view tenant_id) {
  const std::string now = common::utc_now();
  {
    // The block releases the connection lock before the cache call. The invalidation runs after
    // each successful statement, even one that matched no row.
    auto db = vault.lock_db();
    auto r = db->execute(
        "UPDATE remote_wiki_binding SET binding_status='archived', updated_at=?4 WHERE "
        "document_id=?1 AND account_session_id=?2 AND tenant_id=?3 AND binding_status='active'",
        document_id, account_session_id, tenant_id, now);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
  }
  invalidate_document_cache(vault, document_id);
  return {};
}

// Both branches write the same set of columns, so no value from an earlier check survives next to
// newer ones. An archived binding is not touched.
std::expected<void, VaultError> update_wiki_binding_remote_state(
    vault::Vault& vault, std::string_view document_id, std::string_view account_session_id,
    std::string_view tenant_id, const std::optional<RemoteArticleState>& state) {
  const std::string now = common::utc_now();
  auto db = vault.lock_db();
  // A default-constructed expected<void> counts as success; one of the two branches below always
  // overwrites it, and the single check after them serves both.
  std::expected<void, sqlite::Error> r;
  if (state) {
    // Parameter 9 is bound once and used for both time columns. The flag is stored as 1 or 0,
    // which keeps a known "false" distinct from the NULL written when the article is missing.
    r = db->execute(
        "UPDATE remote_wiki_binding SET remote_title=?4, remote_wiki_content_hash=?5, "
        "remote_edit_version=?6, remote_status=?7, remote_allow_rag=?8, remote_checked_at=?9, "
        "updated_at=?9 WHERE document_id=?1 AND account_session_id=?2 AND tenant_id=?3 AND "
        "binding_status='active'",
        document_id, account_session_id, tenant_id, state->title, state->content_hash,
        state->edit_version, state->status, state->allow_rag ? 1 : 0, now);
  } else {
    // With fewer values to bind, the time moves to parameter 4 here, so the numbering differs from
    // the branch above.
    r = db->execute(
        "UPDATE remote_wiki_binding SET remote_title=NULL, remote_wiki_content_hash=NULL, "
        "remote_edit_version=NULL, remote_status='missing', remote_allow_rag=NULL, "
        "remote_checked_at=?4, updated_at=?4 WHERE document_id=?1 AND account_session_id=?2 AND "
        "tenant_id=?3 AND binding_status='active'",
        document_id, account_session_id, tenant_id, now);
  }
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

// The lock object lives until the return expression has been evaluated, so the connection overload
// runs entirely under the mutex. A caller that already holds the connection uses that overload
// directly.
std::expected<void, VaultError> mark_push_modified(vault::Vault& vault,
                                                   std::string_view document_id) {
  auto db = vault.lock_db();
  return mark_push_modified(db.conn(), document_id);
}

std::expected<void, VaultError> mark_push_modified(sqlite::Connection& conn,
                                                   std::string_view document_id) {
  // Only 'synced' tasks change; tasks in another status keep it. A second call finds nothing left
  // to change and still succeeds.
  auto r = conn.execute(
      "UPDATE push_task SET status='modified' WHERE document_id=?1 AND status='synced'",
      document_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

}  // namespace lorvex::library
