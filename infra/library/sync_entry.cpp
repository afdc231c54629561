// Sync entries. The binding map is rebuilt on every call under one connection lock, so it is a
// consistent snapshot; the entry may combine it with a cached list row from an earlier moment.
#include "infra/library/sync_entry.h"

#include <mutex>
#include <shared_mutex>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/library/document_reads.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

// Columns are read by position, so a query must select the 24 names first and in order; further
// columns may follow, as the local hash does at index 24. The first failed read ends the call and
// the half-filled row is dropped.
std::expected<RemoteWikiBinding, VaultError> read_wiki_binding_row(const sqlite::Statement& st) {
  RemoteWikiBinding b;
  // The order here is the column order: entry i receives column i. Moving an entry would put
  // values in the wrong fields without an error, because all of them are text.
  std::string* texts[] = {&b.id,
                          &b.document_id,
                          &b.account_session_id,
                          &b.tenant_id,
                          &b.target_category_id,
                          &b.target_article_id,
                          &b.stable_version_id,
                          &b.version_fingerprint,
                          &b.wiki_content_hash,
                          &b.save_status,
                          &b.index_status,
                          &b.binding_status,
                          &b.last_success_at};
  for (int i = 0; i < 13; ++i) {
    auto v = st.get_text(i);
    if (!v) return std::unexpected(db_error(v.error()));
    *texts[i] = std::move(*v);
  }
  // NULL stays an empty optional, distinct from an empty text. document_sync_status depends on
  // this: an absent remote hash or title is not a change.
  auto opt_text = [&](int i, std::optional<std::string>& out) -> std::expected<void, VaultError> {
    auto v = st.get_optional_text(i);
    if (!v) return std::unexpected(db_error(v.error()));
    out = std::move(*v);
    return {};
  };
  auto opt_int = [&](int i, std::optional<std::int64_t>& out) -> std::expected<void, VaultError> {
    auto v = st.get_optional_int64(i);
    if (!v) return std::unexpected(db_error(v.error()));
    out = *v;
    return {};
  };
  if (auto r = opt_text(13, b.last_verified_at); !r) return std::unexpected(r.error());
  if (auto r = opt_text(14, b.last_error_code); !r) return std::unexpected(r.error());
  // Column 15 is required text between nullable ones, so it is read outside both the loop and the
  // helpers.
  auto synced = st.get_text(15);
  if (!synced) return std::unexpected(db_error(synced.error()));
  b.synced_title = std::move(*synced);
  if (auto r = opt_text(16, b.remote_title); !r) return std::unexpected(r.error());
  if (auto r = opt_text(17, b.remote_wiki_content_hash); !r) return std::unexpected(r.error());
  if (auto r = opt_int(18, b.remote_edit_version); !r) return std::unexpected(r.error());
  if (auto r = opt_text(19, b.remote_status); !r) return std::unexpected(r.error());
  if (auto r = opt_int(20, b.remote_allow_rag); !r) return std::unexpected(r.error());
  if (auto r = opt_text(21, b.remote_checked_at); !r) return std::unexpected(r.error());
  auto created = st.get_text(22);
  if (!created) return std::unexpected(db_error(created.error()));
  b.created_at = std::move(*created);
  auto updated = st.get_text(23);
  if (!updated) return std::unexpected(db_error(updated.error()));
  b.updated_at = std::move(*updated);
  return b;
}

bool trimmed_equal(std::string_view a, std::string_view b) {
  return helpers::trim_white_space(a) == helpers::trim_white_space(b);
}

// A three-way comparison: the hash and title saved at the last sync are the base, and the local
// and remote sides are each compared with it. The order of the checks matters, since the first
// that applies decides.
std::string document_sync_status(const ActiveBinding* entry, std::string_view title) {
  if (entry == nullptr) return "unsynced";
  const RemoteWikiBinding& b = entry->binding;
  // A document without a version compares as an empty hash, so it counts as changed unless the
  // stored hash is empty too.
  const std::string local_hash = entry->local_hash.value_or("");
  // A missing article outranks every comparison, even when the local text has changed as well.
  if (b.remote_status && *b.remote_status == "missing") return "remote_missing";
  // Title and content weigh the same: with an equal hash, renaming "A" to "B" is a local change,
  // while adding a space at the end is not.
  const bool local_changed =
      !(local_hash == b.wiki_content_hash && trimmed_equal(title, b.synced_title));
  // Until a remote check is recorded, the remote hash and title are left out and only the local
  // side decides.
  if (!b.remote_checked_at) return local_changed ? "local_changed" : "synced";
  const bool remote_changed =
      (b.remote_wiki_content_hash && *b.remote_wiki_content_hash != b.wiki_content_hash) ||
      (b.remote_title && !trimmed_equal(*b.remote_title, b.synced_title));
  if (!local_changed) return remote_changed ? "remote_changed" : "synced";
  if (!remote_changed) return "local_changed";
  // Both sides moved away from the base, but perhaps to the same place. With base H1 and equal
  // titles, local H2 and remote H2 give "synced", while remote H3 gives "conflict". An absent
  // remote hash compares as empty, so a local H2 is then a conflict.
  const bool same = local_hash == b.remote_wiki_content_hash.value_or("") &&
                    trimmed_equal(title, b.remote_title.value_or(""));
  return same ? "synced" : "conflict";
}

std::pair<std::string, std::optional<std::string>> sync_status_for_document(
    const ActiveBindingMap& map, std::string_view document_id, std::string_view title) {
  // The map has no lookup by string_view, so the id is copied into a string key.
  auto it = map.find(std::string(document_id));
  if (it == map.end()) return {"unsynced", std::nullopt};
  return {document_sync_status(&it->second, title), it->second.binding.remote_checked_at};
}

std::expected<ActiveBindingMap, VaultError> load_active_wiki_bindings(vault::Vault& vault) {
  // Puts the table alias before each name, "id, document_id" becoming "b.id, b.document_id", and
  // keeps the order that read_wiki_binding_row needs.
  std::string columns;
  std::string_view rest = kBindingColumns;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view name = helpers::trim_white_space(rest.substr(0, comma));
    if (!columns.empty()) columns += ", ";
    columns += "b.";
    columns += name;
    // After the last name there is no comma: substr has already taken the whole remainder, and the
    // empty view ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // The subquery picks the hash of the highest version_no and yields NULL for a document without
  // versions; it lands in column 24, just after the binding columns.
  const std::string sql =
      "SELECT " + columns +
      ", (SELECT v.wiki_content_hash FROM document_version v WHERE v.document_id = b.document_id "
      "ORDER BY v.version_no DESC LIMIT 1) AS local_hash FROM remote_wiki_binding b WHERE "
      "b.binding_status = 'active'";
  // Declared before the statement, so the statement is destroyed first, while the connection is
  // still locked.
  auto db = vault.lock_db();
  auto st = db->prepare(sql);
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  ActiveBindingMap map;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) break;
    auto binding = read_wiki_binding_row(*st);
    if (!binding) return std::unexpected(std::move(binding.error()));
    auto local = st->get_optional_text(24);
    if (!local) return std::unexpected(db_error(local.error()));
    // The key is copied out first because the same call that takes it also moves the binding away.
    // Should a document have two active rows, the later one read replaces the earlier.
    std::string key = binding->document_id;
    map.insert_or_assign(std::move(key), ActiveBinding{std::move(*binding), std::move(*local)});
  }
  return map;
}

std::expected<DocumentSyncEntry, VaultError> load_document_sync_entry(
    vault::Vault& vault, std::string_view document_id) {
  // The bindings come first: their connection lock is released on return, before the list mutex is
  // taken, so this function does not hold the two together.
  auto map = load_active_wiki_bindings(vault);
  if (!map) return std::unexpected(std::move(map.error()));
  {
    // The shared lock covers the scan and the copying of the row's fields into the result; it ends
    // with this block, before the database is read.
    std::shared_lock lock(vault.document_list_mutex);
    if (vault.document_list_cache) {
      for (const auto& row : *vault.document_list_cache) {
        if (row.id != document_id) continue;
        auto [status, checked] = sync_status_for_document(*map, row.id, row.title);
        return DocumentSyncEntry{row.id,
                                 row.title,
                                 row.category_name,
                                 row.content_status,
                                 row.updated_at,
                                 row.doc_kind,
                                 row.last_error_code,
                                 std::move(status),
                                 std::move(checked)};
      }
    }
  }
  // Reached when there is no cached list or the document is not in it. An unknown document ends
  // here with the error.
  auto brief = get_document_brief(vault, document_id);
  if (!brief) return std::unexpected(std::move(brief.error()));
  auto [status, checked] = sync_status_for_document(*map, document_id, brief->title);
  DocumentSyncEntry entry{std::string(document_id),
                          brief->title,
                          brief->category_name,
                          brief->content_status,
                          std::nullopt,
                          "",
                          std::nullopt,
                          std::move(status),
                          std::move(checked)};
  // These three reads are best effort: a failed one is not reported and leaves the value set
  // above, which is no time, an empty kind or no error code.
  auto db = vault.lock_db();
  if (auto v = db->query_optional_text("SELECT updated_at FROM local_document WHERE id = ?1",
                                       document_id)) {
    entry.updated_at = std::move(*v);
  }
  if (auto v = db->query_text("SELECT doc_kind FROM local_document WHERE id = ?1", document_id)) {
    entry.doc_kind = std::move(*v);
  }
  if (auto v = db->query_optional_text("SELECT last_error_code FROM local_document WHERE id = ?1",
                                       document_id)) {
    entry.last_error_code = std::move(*v);
  }
  return entry;
}

}  // namespace lorvex::library
