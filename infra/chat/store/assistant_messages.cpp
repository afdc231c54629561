// Writes around an assistant message; see the header.
#include "infra/chat/store/assistant_messages.h"

#include <mutex>
#include <shared_mutex>

#include "infra/chat/store/store_errors.h"
#include "infra/common/ids.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::chat_store {
namespace {

// Runs a caller's EXISTS query with one id and turns its 0 or 1 into a bool. The SQL decides the
// table, so this serves sessions as well as messages and does not check the role. A database error
// stays separate from "not there".
std::expected<bool, VaultError> assistant_row_exists(sqlite::Connection& conn, std::string_view sql,
                                                     std::string_view id) {
  auto exists = conn.query_int64(sql, id);
  if (!exists) return std::unexpected(db_error(std::move(exists.error())));
  return *exists != 0;
}

}  // namespace

// These words go into the status column when a message is finished. "generating" has no case here,
// since create_generating_message writes it directly.
std::string_view assistant_status_text(AssistantMessageStatus status) {
  switch (status) {
    case AssistantMessageStatus::complete:
      return "complete";
    case AssistantMessageStatus::cancelled:
      return "cancelled";
    case AssistantMessageStatus::failed:
      return "failed";
  }
  // Reached only by a value outside the cases above; the return also gives the function a result
  // on every path.
  return "failed";
}

// One past the highest ordinal of the message: with no rows, -1 + 1 gives 0, and with 0 and 2
// present the next is 3, so gaps are not refilled. Call it in the transaction that inserts the
// row, or another writer could get the same number in between.
std::expected<std::int64_t, VaultError> next_file_attachment_ordinal(sqlite::Connection& conn,
                                                                     std::string_view message_id) {
  auto n = conn.query_int64(
      "SELECT COALESCE(MAX(ordinal), -1) + 1 FROM chat_file_attachment WHERE message_id = ?1",
      message_id);
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return *n;
}

// Stores the image bytes first, then in one write transaction checks the message, adds the
// attachment row and marks the delivery item as succeeded and linked to both. A failure at any
// step returns its error, and the later steps do not run.
std::expected<void, VaultError> commit_delivery_attachment(
    Vault& vault, std::string_view delivery_item_id, std::string_view assistant_message_id,
    const std::optional<ImageAttachmentRecord>& image,
    const std::optional<FileAttachmentRecord>& file) {
  // From the blob write until the row naming it is committed.
  std::shared_lock blob_guard(vault.blob_lock());
  // Only images have bytes to store at this point. They go in before the transaction, so a
  // committed row does not name bytes that are still to be written.
  if (image) {
    if (auto ok = store_chat_image_bytes(vault, *image); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        const std::string now = common::utc_now();
        auto exists = assistant_row_exists(
            conn, "SELECT EXISTS(SELECT 1 FROM chat_message WHERE id = ?1)", assistant_message_id);
        if (!exists) return std::unexpected(std::move(exists.error()));
        // Checked before any insert, so a missing message is reported with its own error code.
        if (!*exists) {
          return std::unexpected(VaultError::invalid_operation(
              std::string(kContainerMessageNotFound),
              "assistant message '" + std::string(assistant_message_id) + "' not found"));
        }
        std::string attachment_id;
        std::string_view kind;
        // The image is considered first and the file only without one, so a delivery item is
        // linked to a single attachment.
        if (image) {
          // Images are numbered within their own table, apart from files. A message's first image
          // and its first file can therefore both have ordinal 0.
          auto ordinal = conn.query_int64(
              "SELECT COALESCE(MAX(ordinal), -1) + 1 FROM chat_attachment WHERE message_id = ?1",
              assistant_message_id);
          if (!ordinal) return std::unexpected(db_error(std::move(ordinal.error())));
          if (auto ok = insert_chat_image_row(conn, assistant_message_id, *ordinal, *image); !ok) {
            return std::unexpected(std::move(ok.error()));
          }
          attachment_id = image->id;
          kind = "image";
        } else if (file) {
          auto ordinal = next_file_attachment_ordinal(conn, assistant_message_id);
          if (!ordinal) return std::unexpected(std::move(ordinal.error()));
          if (auto ok = write_file_attachment(conn, assistant_message_id, *ordinal, *file); !ok) {
            return std::unexpected(db_error(std::move(ok.error())));
          }
          attachment_id = file->id;
          kind = "file";
        } else {
          // Returning an error here keeps the item from being marked as succeeded with nothing
          // attached.
          return std::unexpected(
              VaultError::invalid_operation(std::string(kMissingAttachment),
                                            "cannot commit delivery without image or file "
                                            "attachment"));
        }
        // The parameters are bound by number, and ?5 stands before ?4 in the text. The arguments
        // must keep the order item, message, attachment id, time, kind.
        auto r = conn.execute(
            "UPDATE agent_delivery_item SET state = 'succeeded', assistant_message_id = ?2, "
            "attachment_id = ?3, attachment_kind = ?5, updated_at = ?4 WHERE id = ?1",
            delivery_item_id, assistant_message_id, attachment_id, now, kind);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        return {};
      });
}

// Replaces the status, content and citations of a message, then marks its session as just updated,
// all in one write transaction. Content and citations are overwritten, not appended to.
std::expected<void, VaultError> finish_assistant_message(Vault& vault, std::string_view message_id,
                                                         AssistantMessageStatus status,
                                                         std::string_view content,
                                                         std::span<const Citation> citations) {
  // Done before the transaction opens, so citations that cannot be serialized leave the database
  // untouched.
  auto citations_json = serialize_citations(citations);
  if (!citations_json) return std::unexpected(std::move(citations_json.error()));
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        auto r = conn.execute(
            "UPDATE chat_message SET status = ?2, content = ?3, citations = ?4 WHERE id = ?1",
            message_id, assistant_status_text(status), content, *citations_json);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        // The caller passes only the message id, so the session to update is looked up from the
        // message's row.
        auto session = conn.query_optional_text("SELECT session_id FROM chat_message WHERE id = ?1",
                                                message_id);
        if (!session) return std::unexpected(db_error(std::move(session.error())));
        // No row for this id means the update above changed nothing either; the call then ends as
        // a success without touching a session.
        if (!*session) return {};
        auto u = conn.execute(
            "UPDATE chat_session SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = "
            "?1",
            **session);
        if (!u) return std::unexpected(db_error(std::move(u.error())));
        return {};
      });
}

// Adds the assistant row before there is any text and returns its new id, which
// finish_assistant_message later takes to fill in the outcome.
std::expected<std::string, VaultError> create_generating_message(Vault& vault,
                                                                 std::string_view session_id) {
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::string, VaultError> {
        // Checking the session inside the same transaction as the insert keeps it from
        // disappearing between the two.
        auto exists = assistant_row_exists(
            conn, "SELECT EXISTS(SELECT 1 FROM chat_session WHERE id = ?1)", session_id);
        if (!exists) return std::unexpected(std::move(exists.error()));
        if (!*exists) {
          return std::unexpected(
              VaultError::invalid_operation("CHAT_SESSION_NOT_FOUND", "session not found"));
        }
        // Read in this transaction too, so the number still fits when the row is inserted.
        auto ordinal = next_message_ordinal(conn, session_id);
        if (!ordinal) return std::unexpected(std::move(ordinal.error()));
        std::string id = common::new_uuid_v4();
        // Citations start as an empty JSON list, so the column holds valid JSON even if the
        // message is never finished.
        auto r = conn.execute(
            "INSERT INTO chat_message (id, session_id, ordinal, role, status, content, citations, "
            "created_at) VALUES (?1, ?2, ?3, 'assistant', 'generating', ?4, '[]', "
            "strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
            id, session_id, *ordinal, std::string());
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        return id;
      });
}

}  // namespace lorvex::chat_store
