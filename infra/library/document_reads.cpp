// Reads and caches. Each operation takes the connection mutex itself: callers must not hold it.
#include "infra/library/document_reads.h"

#include <mutex>
#include <shared_mutex>

#include "infra/library/stored_text.h"

namespace lorvex::library {
namespace {

using vault::db_error;

}  // namespace

// Serves document and version reads, with two caches in front of the database.
// read_version_markdown and list_documents look in their cache under a shared lock, query on a
// miss and store the result; the brief and the version list query each time. Writers call the
// invalidate functions, which advance the change counter and empty the list cache. list_documents
// compares that counter before and after its query to decide whether its result may be cached.
// Each lock is confined to its own block, so it is released before the next one is taken.
std::expected<std::string, VaultError> read_version_markdown(Vault& vault,
                                                             std::string_view version_id) {
  {
    // Readers share this lock, and the text is copied out while it is held, so a later clear
    // cannot affect the returned string.
    std::shared_lock lock(vault.version_markdown_mutex);
    auto it = vault.version_markdown_cache.find(std::string(version_id));
    if (it != vault.version_markdown_cache.end()) return it->second;
  }
  std::vector<std::uint8_t> stored;
  {
    auto db = vault.lock_db();
    auto row = db->query_row("SELECT markdown FROM document_version WHERE id = ?1", version_id);
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    // The column must hold a blob, because the bytes go to decode_stored_text. NULL or plain text
    // is reported as a column type error instead of being decoded.
    if (row->column_type(0) != sqlite::ColumnType::Blob) {
      sqlite::Error e;
      e.kind = sqlite::ErrorKind::InvalidColumnType;
      e.message = "Invalid column type at index 0, name \"markdown\"";
      return std::unexpected(db_error(std::move(e)));
    }
    // The bytes are copied out so that decoding runs after the connection mutex is released and
    // does not hold up other database work.
    stored = row->column_blob(0);
  }
  auto text = decode_stored_text(stored);
  if (!text) return std::unexpected(std::move(text.error()));
  // Two readers that miss together both decode and store. The second store replaces the first with
  // the same text, as a version's Markdown does not change.
  cache_version_markdown(vault, version_id, *text);
  return text;
}

void cache_version_markdown(Vault& vault, std::string_view version_id, std::string markdown) {
  std::unique_lock lock(vault.version_markdown_mutex);
  // The test comes before the insert: with 100 entries the new one is added and makes 101, while
  // with 101 the map is emptied first and ends up holding just the new one. Replacing an existing
  // id at 101 empties it too.
  if (vault.version_markdown_cache.size() > kVersionMarkdownCacheLimit) {
    vault.version_markdown_cache.clear();
  }
  vault.version_markdown_cache.insert_or_assign(std::string(version_id), std::move(markdown));
}

// Callers get their own copy of the rows, so changing the result does not touch the cache.
std::expected<std::vector<DocumentListRow>, VaultError> list_documents(Vault& vault) {
  {
    std::shared_lock lock(vault.document_list_mutex);
    if (vault.document_list_cache) return *vault.document_list_cache;
  }
  // Must be read before the query. If it is 7 here and a writer commits and raises it to 8
  // meanwhile, the rows are still returned to this caller but not cached.
  const std::uint64_t seen = vault.change_counter.load();
  std::vector<DocumentListRow> rows;
  {
    auto db = vault.lock_db();
    // The LEFT JOIN keeps documents without a category, and the id breaks ties between equal
    // creation times so the order is stable.
    auto st = db->prepare(
        "SELECT d.id, d.title, c.name, d.content_status, d.updated_at, d.doc_kind, "
        "d.last_error_code FROM local_document d LEFT JOIN document_category c ON c.id = "
        "d.category_id ORDER BY d.created_at, d.id");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    for (;;) {
      auto step = st->step();
      if (!step) return std::unexpected(db_error(std::move(step.error())));
      if (!*step) break;
      DocumentListRow row;
      auto id = st->get_text(0);
      auto title = st->get_text(1);
      auto category = st->get_optional_text(2);
      auto status = st->get_text(3);
      auto updated = st->get_optional_text(4);
      auto kind = st->get_text(5);
      auto error = st->get_optional_text(6);
      if (!id) return std::unexpected(db_error(id.error()));
      if (!title) return std::unexpected(db_error(title.error()));
      if (!category) return std::unexpected(db_error(category.error()));
      if (!status) return std::unexpected(db_error(status.error()));
      if (!updated) return std::unexpected(db_error(updated.error()));
      if (!kind) return std::unexpected(db_error(kind.error()));
      if (!error) return std::unexpected(db_error(error.error()));
      row.id = std::move(*id);
      row.title = std::move(*title);
      // A missing category becomes an empty string, while the update time and last error code are
      // handed over as optionals, so NULL stays distinguishable from empty text.
      row.category_name = category->value_or("");
      row.content_status = std::move(*status);
      row.updated_at = std::move(*updated);
      row.doc_kind = std::move(*kind);
      row.last_error_code = std::move(*error);
      rows.push_back(std::move(row));
    }
  }
  {
    std::unique_lock lock(vault.document_list_mutex);
    // A change committed while the query ran would be hidden by caching this older list.
    if (vault.change_counter.load() == seen) vault.document_list_cache = rows;
  }
  return rows;
}

// Not cached: it reads the current row on every call and holds the connection mutex until it
// returns.
std::expected<DocumentBrief, VaultError> get_document_brief(Vault& vault,
                                                            std::string_view document_id) {
  auto db = vault.lock_db();
  auto row = db->query_row(
      "SELECT d.title, c.name, d.content_status FROM local_document d LEFT JOIN "
      "document_category c ON c.id = d.category_id WHERE d.id = ?1",
      document_id);
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  auto title = row->get_text(0);
  if (!title) return std::unexpected(db_error(title.error()));
  auto category = row->get_optional_text(1);
  if (!category) return std::unexpected(db_error(category.error()));
  auto status = row->get_text(2);
  if (!status) return std::unexpected(db_error(status.error()));
  return DocumentBrief{std::move(*title), category->value_or(""), std::move(*status)};
}

// Does not check that the document exists and does not read the Markdown, so it stays cheap for
// long documents.
std::expected<std::vector<VersionSummary>, VaultError> list_document_versions(
    Vault& vault, std::string_view document_id) {
  auto db = vault.lock_db();
  auto st = db->prepare(
      "SELECT id,version_no,kind,created_at FROM document_version WHERE document_id=?1 ORDER BY "
      "version_no");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(document_id); !b) return std::unexpected(db_error(b.error()));
  std::vector<VersionSummary> out;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) break;
    auto id = st->get_text(0);
    auto no = st->get_int64(1);
    auto kind = st->get_text(2);
    auto created = st->get_text(3);
    if (!id) return std::unexpected(db_error(id.error()));
    if (!no) return std::unexpected(db_error(no.error()));
    if (!kind) return std::unexpected(db_error(kind.error()));
    if (!created) return std::unexpected(db_error(created.error()));
    out.push_back({std::move(*id), *no, std::move(*kind), std::move(*created)});
  }
  return out;
}

// The id is ignored because the list is cached as a whole. Markdown entries stay, since a change
// to a document does not alter the versions it already has.
void invalidate_document_cache(Vault& vault, std::string_view /*document_id*/) {
  // The counter must move before the cache is reset. A list reader that checks after this sees the
  // new value and does not store; one that checked just before holds the list mutex, so the reset
  // below waits and then removes what it stored. In the reverse order, an old list could be stored
  // between the two steps and remain.
  vault.change_counter.fetch_add(1);
  std::unique_lock lock(vault.document_list_mutex);
  vault.document_list_cache.reset();
}

void invalidate_all_document_caches(Vault& vault) {
  // Counts as one change however many documents were touched; readers only test whether the value
  // is still the same.
  vault.change_counter.fetch_add(1);
  {
    // The inner block releases the list mutex before the Markdown mutex is taken, so the two are
    // never held together here.
    std::unique_lock lock(vault.document_list_mutex);
    vault.document_list_cache.reset();
  }
  std::unique_lock lock(vault.version_markdown_mutex);
  vault.version_markdown_cache.clear();
}

}  // namespace lorvex::library
