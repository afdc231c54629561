// The collaboration reads and the status cache write of wiki bindings: see wiki_bindings.h.
#include "infra/collaboration/wiki_bindings.h"

#include <nlohmann/json.hpp>

#include "infra/sqlite/transaction.h"

namespace lorvex::collaboration {
namespace {

using json = nlohmann::json;

// Takes the SQLite error by value so that a caller can move it out of its failed result. The reads
// and the status write below can then return the vault's error type alone.
vault::VaultError binding_db_error(sqlite::Error e) {
  return vault::VaultError::database(std::move(e));
}

template <class T>
json binding_optional_json(const std::optional<T>& v) {
  // An empty optional becomes JSON null rather than a missing key, so the written object has the
  // same keys for every binding.
  return v ? json(*v) : json(nullptr);
}

// The where text is spliced into the SQL as it stands, so it has to be a literal from this file.
// Caller data goes through arg, which is bound to ?1.
std::expected<std::vector<RemoteWikiBinding>, vault::VaultError> read_bindings(
    vault::Vault& vault, std::string_view where, std::string_view arg) {
  // The row reader used below has to fit this column list. The id in the order settles rows with
  // an equal updated_at, so repeated reads list them alike.
  const std::string sql = std::string("SELECT ") + std::string(library::kBindingColumns) +
                          " FROM remote_wiki_binding WHERE " + std::string(where) +
                          " ORDER BY updated_at DESC, id DESC";
  // The guard holds the connection for the prepare and every step. The statement is declared after
  // it and is therefore destroyed first, while the connection is still locked.
  auto db = vault.lock_db();
  auto st = db->prepare(sql);
  if (!st) return std::unexpected(binding_db_error(std::move(st.error())));
  // An empty document id must still be bound when the clause has ?1: SQLite treats an unbound
  // parameter as NULL. The list of all active bindings has no parameter, and binding index 1 there
  // would be a range error, so it skips this.
  if (!arg.empty() || where.find("?1") != std::string_view::npos) {
    if (auto b = st->bind(1, arg); !b)
      return std::unexpected(binding_db_error(std::move(b.error())));
  }
  std::vector<RemoteWikiBinding> out;
  // A step ends in one of three ways: an error, false for the end, or true for a row. An error in
  // any step or row drops the rows gathered so far, so the caller gets no partial list.
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(binding_db_error(std::move(step.error())));
    if (!*step) break;
    auto row = library::read_wiki_binding_row(*st);
    if (!row) return std::unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

std::expected<std::vector<RemoteWikiBinding>, vault::VaultError> list_active_wiki_bindings(
    vault::Vault& vault) {
  return read_bindings(vault, "binding_status = 'active'", {});
}

std::expected<std::optional<RemoteWikiBinding>, vault::VaultError> get_active_wiki_binding(
    vault::Vault& vault, std::string_view document_id) {
  auto rows = read_bindings(vault, "document_id = ?1 AND binding_status = 'active'", document_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A document without an active binding is a success with an empty optional; the error side is
  // kept for database and row failures.
  if (rows->empty()) return std::optional<RemoteWikiBinding>{};
  // If several rows are active for the document, the descending order makes this the one changed
  // last.
  return std::optional<RemoteWikiBinding>(std::move(rows->front()));
}

json wiki_binding_json(const RemoteWikiBinding& b) {
  return json{{"id", b.id},
              {"document_id", b.document_id},
              {"account_session_id", b.account_session_id},
              {"tenant_id", b.tenant_id},
              {"target_category_id", b.target_category_id},
              {"target_article_id", b.target_article_id},
              {"version_id", b.stable_version_id},
              {"version_fingerprint", b.version_fingerprint},
              {"wiki_content_hash", b.wiki_content_hash},
              {"save_status", b.save_status},
              {"index_status", b.index_status},
              {"binding_status", b.binding_status},
              {"last_success_at", b.last_success_at},
              {"last_verified_at", binding_optional_json(b.last_verified_at)},
              {"last_error_code", binding_optional_json(b.last_error_code)},
              {"created_at", b.created_at},
              {"updated_at", b.updated_at},
              {"synced_title", b.synced_title},
              {"remote_title", binding_optional_json(b.remote_title)},
              {"remote_wiki_content_hash", binding_optional_json(b.remote_wiki_content_hash)},
              {"remote_edit_version", binding_optional_json(b.remote_edit_version)},
              {"remote_status", binding_optional_json(b.remote_status)},
              {"remote_allow_rag", binding_optional_json(b.remote_allow_rag)},
              {"remote_checked_at", binding_optional_json(b.remote_checked_at)}};
}

std::expected<void, vault::VaultError> update_sync_status_cache(
    vault::Vault& vault, std::string_view session_id, std::string_view tenant_id,
    std::string_view category_id, std::string_view article_id, std::string_view save_status,
    std::string_view index_status) {
  auto db = vault.lock_db();
  // Immediate mode takes SQLite's write lock here, so a competing writer shows up before either
  // update has run. The transaction is declared after the guard and so ends while the connection
  // is still locked.
  auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
  if (!tx) return std::unexpected(binding_db_error(std::move(tx.error())));
  // This is an SQL expression, not a value. SQLite keeps 'now' fixed within one step, so both time
  // columns of an update agree, while the two updates may differ by milliseconds.
  constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
  // Arguments bind in order from ?1 to ?6. Matching no row is not an error, as the row count is
  // not looked at.
  auto bindings = db->execute(
      std::string("UPDATE remote_wiki_binding SET save_status=?5, index_status=?6, "
                  "last_verified_at=") +
          std::string(kNow) + ", updated_at=" + std::string(kNow) +
          " WHERE binding_status='active' AND account_session_id=?1 AND tenant_id=?2 AND "
          "target_category_id=?3 AND target_article_id=?4",
      session_id, tenant_id, category_id, article_id, save_status, index_status);
  if (!bindings) {
    tx->rollback();
    return std::unexpected(binding_db_error(std::move(bindings.error())));
  }
  // The numbering shifts here: the tenant is not passed, so the category is ?2 and not ?3 as
  // above, and the two statuses are ?4 and ?5.
  auto tasks = db->execute(
      std::string("UPDATE push_task SET remote_save_status=?4, remote_index_status=?5, "
                  "last_verified_at=") +
          std::string(kNow) + ", updated_at=" + std::string(kNow) +
          " WHERE account_session_id=?1 AND target_category_id=?2 AND target_article_id=?3",
      session_id, category_id, article_id, save_status, index_status);
  if (!tasks) {
    // The binding update has already run in this transaction, so the rollback takes it back too
    // and the two tables do not drift apart.
    tx->rollback();
    return std::unexpected(binding_db_error(std::move(tasks.error())));
  }
  if (auto c = tx->commit(); !c) return std::unexpected(binding_db_error(std::move(c.error())));
  return {};
}

}  // namespace lorvex::collaboration
