// Create and delete drafts; see create_delete_drafts.h.
#include "infra/chat/store/create_delete_drafts.h"

#include "infra/chat/store/row_reading.h"
#include "infra/common/ids.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::chat_store {
namespace {

// Runs a counting query whose single parameter is the session id. It takes the connection lock
// itself and holds it until it returns.
std::expected<std::int64_t, VaultError> count(vault::Vault& vault, std::string_view sql,
                                              std::string_view session_id) {
  auto db = vault.lock_db();
  auto n = db->query_int64(sql, session_id);
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return *n;
}

}  // namespace

// Both ids must match, so a draft that belongs to another session reads as none.
std::expected<std::optional<CreateDraft>, VaultError> load_create_draft(vault::Vault& vault,
                                                                        std::string_view session_id,
                                                                        std::string_view draft_id) {
  auto db = vault.lock_db();
  auto st = db->query_row(
      "SELECT title, category, markdown, revision, updated_at FROM chat_create_draft WHERE "
      "session_id = ?1 AND id = ?2",
      session_id, draft_id);
  if (!st) {
    // A missing row is a normal answer and becomes an empty optional; other database errors are
    // passed on as failures.
    if (st.error().kind == sqlite::ErrorKind::NoRows) return std::optional<CreateDraft>{};
    return std::unexpected(db_error(std::move(st.error())));
  }
  CreateDraft d;
  // The pointers stand in the order of the selected columns, column i filling texts[i]. A change
  // to the SELECT list must be made here and in the indexes below as well.
  std::string* texts[] = {&d.title, &d.category, &d.markdown};
  for (int i = 0; i < 3; ++i) {
    auto t = text_at(*st, i);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  auto revision = int_at(*st, 3);
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto updated = text_at(*st, 4);
  if (!updated) return std::unexpected(std::move(updated.error()));
  // The two ids are not selected; the WHERE clause has already matched them to the arguments.
  d.id = std::string(draft_id);
  d.session_id = std::string(session_id);
  d.revision = *revision;
  d.updated_at = std::move(*updated);
  return std::optional<CreateDraft>(std::move(d));
}

// Leaves the Markdown itself in the database and computes its line count in SQL, as the length
// minus the length without line feeds, plus 1. For "a", LF, "b", LF that is 4 - 2 + 1 = 3, so a
// final line feed counts as opening another line, and an empty draft has 1.
std::expected<std::vector<CreateDraftSummary>, VaultError> list_create_drafts(
    vault::Vault& vault, std::string_view session_id) {
  return read_all_rows<CreateDraftSummary>(
      vault,
      "SELECT id, title, category, revision, length(markdown) - "
      "length(replace(markdown, char(10), '')) + 1, updated_at FROM chat_create_draft WHERE "
      "session_id = ?1 ORDER BY updated_at",
      [](const sqlite::Statement& st) -> std::expected<CreateDraftSummary, VaultError> {
        // Turns one row into a summary; the first column that cannot be read ends it with that
        // error.
        CreateDraftSummary s;
        std::string* texts[] = {&s.id, &s.title, &s.category};
        for (int i = 0; i < 3; ++i) {
          auto t = text_at(st, i);
          if (!t) return std::unexpected(std::move(t.error()));
          *texts[i] = std::move(*t);
        }
        auto revision = int_at(st, 3);
        if (!revision) return std::unexpected(std::move(revision.error()));
        auto lines = int_at(st, 4);
        if (!lines) return std::unexpected(std::move(lines.error()));
        auto updated = text_at(st, 5);
        if (!updated) return std::unexpected(std::move(updated.error()));
        s.revision = *revision;
        s.line_count = *lines;
        s.updated_at = std::move(*updated);
        return s;
      },
      session_id);
}

// Looks up the draft by session and title, builds the new text in memory, checks its size and only
// then inserts or updates. All of it runs in one write transaction, so an append extends the same
// text that the lookup read.
std::expected<CreateDraft, VaultError> save_create_draft(vault::Vault& vault,
                                                         std::string_view session_id,
                                                         std::string_view title,
                                                         const std::optional<std::string>& category,
                                                         std::string_view markdown, bool append) {
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<CreateDraft, VaultError> {
        std::optional<std::string> stored_id;
        std::string stored_category;
        std::string stored_markdown;
        {
          // The inner block ends the lookup statement before the write below. The values are
          // therefore moved into variables declared outside it.
          auto st = conn.query_row(
              "SELECT id, category, markdown FROM chat_create_draft WHERE session_id = ?1 AND "
              "title = ?2",
              session_id, title);
          // No row is let through and leaves stored_id empty, which is how the rest of the
          // function recognises a new draft.
          if (!st && st.error().kind != sqlite::ErrorKind::NoRows) {
            return std::unexpected(db_error(std::move(st.error())));
          }
          if (st) {
            auto id = text_at(*st, 0);
            if (!id) return std::unexpected(std::move(id.error()));
            auto cat = text_at(*st, 1);
            if (!cat) return std::unexpected(std::move(cat.error()));
            auto md = text_at(*st, 2);
            if (!md) return std::unexpected(std::move(md.error()));
            stored_id = std::move(*id);
            stored_category = std::move(*cat);
            stored_markdown = std::move(*md);
          }
        }
        CreateDraft d;
        // Appending to a title that has no draft yet falls to the other branch and simply creates
        // it.
        if (stored_id && append) {
          d.markdown = std::move(stored_markdown);
          // Adds a line feed only where one is needed: "a" and "a" with a line feed, each extended
          // by "b", both give two lines, and an empty draft gets no leading blank line.
          if (!d.markdown.empty() && !d.markdown.ends_with('\n')) d.markdown += '\n';
          d.markdown += markdown;
        } else {
          d.markdown = std::string(markdown);
        }
        // The limit applies to the combined text in bytes, and exactly 524,288 still passes. A
        // stored text of 524,287 bytes without a final line feed, extended by one byte, comes to
        // 524,289 with the separator and is refused.
        if (d.markdown.size() > kCreateDraftMaxBytes) {
          return std::unexpected(VaultError::invalid_operation(
              std::string(kCreateDraftTooLarge), "the drafted document is too large"));
        }
        // A given category wins even when it is empty, which clears the stored one. With none
        // given, an existing draft keeps its category and a new one gets the empty string.
        d.category = category ? *category : (stored_id ? stored_category : std::string());
        if (!stored_id) {
          d.id = "cdr-" + common::new_uuid_v4();
          auto r = conn.execute(
              "INSERT INTO chat_create_draft (id, session_id, title, category, markdown, "
              "revision, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, "
              "strftime('%Y-%m-%dT%H:%M:%fZ','now'), strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
              d.id, session_id, title, d.category, d.markdown);
          if (!r) return std::unexpected(db_error(std::move(r.error())));
        } else {
          // The draft keeps its id over every save, so an id handed out earlier still finds it.
          // The title needs no update because it was the lookup key.
          d.id = std::move(*stored_id);
          auto r = conn.execute(
              "UPDATE chat_create_draft SET category = ?2, markdown = ?3, revision = revision + "
              "1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?1",
              d.id, d.category, d.markdown);
          if (!r) return std::unexpected(db_error(std::move(r.error())));
        }
        // The revision and the time were computed by SQLite, so they are read back, inside the
        // same transaction, to return what was really stored.
        auto st = conn.query_row("SELECT revision, updated_at FROM chat_create_draft WHERE id = ?1",
                                 d.id);
        if (!st) return std::unexpected(db_error(std::move(st.error())));
        auto revision = int_at(*st, 0);
        if (!revision) return std::unexpected(std::move(revision.error()));
        auto updated = text_at(*st, 1);
        if (!updated) return std::unexpected(std::move(updated.error()));
        d.session_id = std::string(session_id);
        d.title = std::string(title);
        d.revision = *revision;
        d.updated_at = std::move(*updated);
        return d;
      });
}

std::expected<std::int64_t, VaultError> count_create_drafts(vault::Vault& vault,
                                                            std::string_view session_id) {
  return count(vault, "SELECT COUNT(*) FROM chat_create_draft WHERE session_id = ?1", session_id);
}

// Title and category come from the document as it is now, not from the draft. The inner join to
// local_document turns a missing document into no row and so into none, while the left join keeps
// a document without a category and COALESCE gives it an empty name.
std::expected<std::optional<DeleteDraft>, VaultError> load_delete_draft(
    vault::Vault& vault, std::string_view session_id, std::string_view document_id) {
  auto db = vault.lock_db();
  auto st = db->query_row(
      "SELECT d.title, COALESCE(c.name, ''), dd.reason, dd.updated_at FROM chat_delete_draft dd "
      "JOIN local_document d ON d.id = dd.document_id LEFT JOIN document_category c ON c.id = "
      "d.category_id WHERE dd.session_id = ?1 AND dd.document_id = ?2",
      session_id, document_id);
  if (!st) {
    if (st.error().kind == sqlite::ErrorKind::NoRows) return std::optional<DeleteDraft>{};
    return std::unexpected(db_error(std::move(st.error())));
  }
  DeleteDraft d;
  // Same pairing of column order and pointers as in the create draft, here for all four columns.
  std::string* texts[] = {&d.title, &d.category, &d.reason, &d.updated_at};
  for (int i = 0; i < 4; ++i) {
    auto t = text_at(*st, i);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  d.session_id = std::string(session_id);
  d.document_id = std::string(document_id);
  return std::optional<DeleteDraft>(std::move(d));
}

// Counts the rows of chat_delete_draft alone, without the join to the document that
// load_delete_draft makes.
std::expected<std::int64_t, VaultError> count_delete_drafts(vault::Vault& vault,
                                                            std::string_view session_id) {
  return count(vault, "SELECT COUNT(*) FROM chat_delete_draft WHERE session_id = ?1", session_id);
}

}  // namespace lorvex::chat_store
