// Session and message deletion with blob release; see chat_deletion.h.
#include "infra/chat/store/chat_deletion.h"

#include <string>
#include <vector>

#include "infra/chat/store/row_reading.h"
#include "infra/library/blob_sweep.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::chat_store {
namespace {

// The blob ids the attachments of the selected messages keep alive.
std::expected<std::vector<std::string>, VaultError> attachment_blobs(sqlite::Connection& conn,
                                                                     std::string_view messages,
                                                                     std::string_view id) {
  // `messages` is spliced in as SQL text, so callers pass a fixed subquery or "?1" and hand the
  // value over in `id`. Both halves use ?1, which is bound once. Image rows with inline bytes are
  // left out because they have no blob, and UNION returns a hash named by several rows only once.
  const std::string sql =
      "SELECT content_hash FROM chat_attachment WHERE message_id IN (" + std::string(messages) +
      ") AND length(data) = 0 UNION SELECT pdf_hash FROM chat_document_attachment WHERE "
      "message_id IN (" +
      std::string(messages) + ") AND pdf_hash IS NOT NULL";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(id); !b) return std::unexpected(db_error(std::move(b.error())));
  std::vector<std::string> ids;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) break;
    auto blob = text_at(*st, 0);
    if (!blob) return std::unexpected(std::move(blob.error()));
    ids.push_back(std::move(*blob));
  }
  return ids;
}

}  // namespace

std::expected<bool, VaultError> delete_chat_session(vault::Vault& vault,
                                                    std::string_view session_id) {
  std::vector<std::string> blobs;
  auto deleted = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<bool, VaultError> {
        // The ids have to be read before the DELETE, because the cascade removes the rows that
        // name them.
        auto ids =
            attachment_blobs(conn, "SELECT id FROM chat_message WHERE session_id = ?1", session_id);
        if (!ids) return std::unexpected(std::move(ids.error()));
        auto r = conn.execute("DELETE FROM chat_session WHERE id = ?1", session_id);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        // Filled only after the DELETE has succeeded; the variable lives outside the lambda so
        // that the ids are still there after the commit.
        blobs = std::move(*ids);
        // SQLite does not count rows removed by a cascade here, so this reflects the session row
        // alone: 1 for a known id, 0 for an unknown one.
        return conn.changes() > 0;
      });
  // On an error the rows are still there and still need their blobs, so the release must not be
  // reached.
  if (!deleted) return deleted;
  library::release_unreferenced_blobs(vault, blobs);
  return deleted;
}

std::expected<std::optional<std::int64_t>, VaultError> delete_chat_message(
    vault::Vault& vault, std::string_view message_id) {
  std::vector<std::string> blobs;
  auto deleted = vault::write_transaction(
      vault,
      [&](sqlite::Connection& conn) -> std::expected<std::optional<std::int64_t>, VaultError> {
        // The ordinal is read first since it disappears with the row. A missing row ends the
        // transaction as a success with an empty result, which keeps an unknown id distinct from a
        // storage failure.
        auto ordinal =
            conn.query_int64("SELECT ordinal FROM chat_message WHERE id = ?1", message_id);
        if (!ordinal) {
          if (ordinal.error().kind == sqlite::ErrorKind::NoRows) {
            return std::optional<std::int64_t>{};
          }
          return std::unexpected(db_error(std::move(ordinal.error())));
        }
        // Here the message list is just the bound id, so the query reads IN (?1).
        auto ids = attachment_blobs(conn, "?1", message_id);
        if (!ids) return std::unexpected(std::move(ids.error()));
        auto r = conn.execute("DELETE FROM chat_message WHERE id = ?1", message_id);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        blobs = std::move(*ids);
        return std::optional<std::int64_t>(*ordinal);
      });
  if (!deleted) return deleted;
  library::release_unreferenced_blobs(vault, blobs);
  return deleted;
}

}  // namespace lorvex::chat_store
