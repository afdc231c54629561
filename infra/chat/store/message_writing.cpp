// Message appends, usage and ordinals; see message_writing.h.
#include "infra/chat/store/message_writing.h"

#include <mutex>
#include <shared_mutex>

#include "core/base/utf8.h"
#include "core/text/normalize.h"
#include "infra/blob/blob_store.h"
#include "infra/chat/store/store_errors.h"
#include "infra/common/ids.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::chat_store {
namespace {

// Limit for a title taken from a user message, counted in characters by utf8_prefix_chars, so a
// multi-byte character is not split. A message of 30 letters gives a title of its first 24.
constexpr std::size_t kTitleChars = 24;

// Takes exactly 64 characters from 0-9 and a-f. Upper-case hex is refused, so a digest has one
// spelling and can be compared as plain text with the output of blake3_hex or with a blob id.
bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The first failing check decides the message: an image with a wrong type and a wrong size reports
// its type. The hash comes last because it has to read all the bytes.
std::expected<void, VaultError> check_image_record(const ImageAttachmentRecord& image) {
  if (image.mime != "image/jpeg" && image.mime != "image/png") {
    return std::unexpected(
        VaultError::integrity("chat image type '" + image.mime + "' is not JPEG or PNG"));
  }
  if (image.width == 0 || image.height == 0) {
    return std::unexpected(VaultError::integrity("chat image has no width or height"));
  }
  // The sign is tested before the cast, which would turn a size of -1 into 2^64 - 1.
  if (image.size < 0 || static_cast<std::uint64_t>(image.size) != image.data.size()) {
    return std::unexpected(VaultError::integrity("chat image size does not match its bytes"));
  }
  // A digest of the wrong form stops here without hashing and gives the same message as a digest
  // of other bytes.
  if (!is_lower_hex_digest(image.content_hash) ||
      text::blake3_hex(std::span<const std::uint8_t>(image.data)) != image.content_hash) {
    return std::unexpected(VaultError::integrity("chat image hash does not match its bytes"));
  }
  return {};
}

// Looks at the page count only when a PDF is present. A count without a PDF passes here, and
// append_chat_message then stores NULL for the pages.
std::expected<void, VaultError> check_document_record(const DocumentAttachmentRecord& document) {
  if (document.pdf && document.pdf_pages == 0) {
    return std::unexpected(VaultError::integrity("chat document PDF has no page count"));
  }
  return {};
}

// The type has to be non-empty but is not held to a list, unlike the two types accepted for
// images.
std::expected<void, VaultError> check_file_record(const FileAttachmentRecord& file) {
  if (file.file_name.empty() || file.mime.empty()) {
    return std::unexpected(VaultError::integrity("generated file has no name or type"));
  }
  if (file.size < 0 || static_cast<std::uint64_t>(file.size) != file.data.size()) {
    return std::unexpected(VaultError::integrity("generated file size does not match its bytes"));
  }
  if (!is_lower_hex_digest(file.content_hash) ||
      text::blake3_hex(std::span<const std::uint8_t>(file.data)) != file.content_hash) {
    return std::unexpected(VaultError::integrity("generated file hash does not match its bytes"));
  }
  return {};
}

// MAX over no rows is NULL, so COALESCE gives -1 and a session's first message gets 0. Ordinals 0,
// 2 and 3 give 4: a gap is not filled, but the number of a deleted last message is used again.
// Call it in the transaction that inserts the row, or two writers may compute the same number.
std::expected<std::int64_t, VaultError> next_message_ordinal(sqlite::Connection& conn,
                                                             std::string_view session_id) {
  auto n = conn.query_int64(
      "SELECT COALESCE(MAX(ordinal), -1) + 1 FROM chat_message WHERE session_id = ?1", session_id);
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return *n;
}

std::expected<std::int64_t, VaultError> message_ordinal(sqlite::Connection& conn,
                                                        std::string_view message_id) {
  auto n = conn.query_int64("SELECT ordinal FROM chat_message WHERE id = ?1", message_id);
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return *n;
}

std::expected<std::string, VaultError> read_session_title(sqlite::Connection& conn,
                                                          std::string_view session_id) {
  auto t = conn.query_text("SELECT title FROM chat_session WHERE id = ?1", session_id);
  if (!t) return std::unexpected(db_error(std::move(t.error())));
  return std::move(*t);
}

std::expected<void, VaultError> store_chat_image_bytes(Vault& vault,
                                                       const ImageAttachmentRecord& image) {
  auto id = blob::put_blob(vault.path(), std::span<const std::uint8_t>(image.data));
  if (!id) return std::unexpected(std::move(id.error()));
  // Comparing the returned id also covers a caller that did not run check_image_record first. On a
  // mismatch the blob has already been put; this function does not remove it.
  if (*id != image.content_hash) {
    return std::unexpected(VaultError::integrity("chat image hash does not match its bytes"));
  }
  return {};
}

std::expected<void, VaultError> insert_chat_image_row(sqlite::Connection& conn,
                                                      std::string_view message_id,
                                                      std::int64_t ordinal,
                                                      const ImageAttachmentRecord& image) {
  // The empty span is bound as a zero-length blob, not NULL. created_at is written by SQLite in
  // UTC with milliseconds, the same text form as the message's own timestamp, so the two can be
  // compared as strings.
  auto r = conn.execute(
      "INSERT INTO chat_attachment (id, message_id, ordinal, mime, size, width, height, "
      "content_hash, data, thumb, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
      image.id, message_id, ordinal, image.mime, image.size, image.width, image.height,
      image.content_hash, std::span<const std::uint8_t>(), image.thumb);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

// Works in three stages: build the id and citations JSON and check the records, write the blobs,
// then insert all rows in one transaction. An early return in the first two stages leaves the
// database untouched.
std::expected<std::string, VaultError> append_chat_message(
    Vault& vault, std::string_view session_id, ChatRole role, ChatMessageStatus status,
    std::string_view content, std::span<const Citation> citations,
    std::span<const ImageAttachmentRecord> images,
    std::span<const DocumentAttachmentRecord> documents,
    std::span<const FileAttachmentRecord> files, const std::optional<std::string>& skill_id) {
  // Made before any write because each attachment row needs it as its message_id, and it is the
  // value returned at the end.
  const std::string message_id = common::new_uuid_v4();
  auto citations_json = serialize_citations(citations);
  if (!citations_json) return std::unexpected(std::move(citations_json.error()));
  for (const auto& image : images) {
    if (auto ok = check_image_record(image); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const auto& document : documents) {
    if (auto ok = check_document_record(document); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  for (const auto& file : files) {
    if (auto ok = check_file_record(file); !ok) return std::unexpected(std::move(ok.error()));
  }

  // From the first blob write until the rows naming the blobs are committed.
  std::shared_lock blob_guard(vault.blob_lock());
  // The blobs are written before lock_db is called, so the database lock is not held during this
  // file work.
  for (const auto& image : images) {
    if (auto ok = store_chat_image_bytes(vault, image); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // Keeps one entry per document, empty where there is no PDF, so that pdf_hashes[i] belongs to
  // documents[i] in the insert loop. With A lacking a PDF and B having one, it holds an empty
  // entry and then B's blob id.
  std::vector<std::optional<std::string>> pdf_hashes;
  pdf_hashes.reserve(documents.size());
  for (const auto& document : documents) {
    if (!document.pdf) {
      pdf_hashes.emplace_back();
      continue;
    }
    auto id = blob::put_blob(vault.path(), std::span<const std::uint8_t>(*document.pdf));
    if (!id) return std::unexpected(std::move(id.error()));
    pdf_hashes.emplace_back(std::move(*id));
  }

  // Taken after the blob lock and, as locals are destroyed in reverse order, released before it.
  // Moving blob_guard below this line would leave the blob writes uncovered.
  auto db = vault.lock_db();
  auto written = vault::immediate_transaction(
      db.conn(), [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        // SELECT EXISTS yields a row holding 0 or 1 in either case, so an unknown session gets its
        // own error and is not confused with a failed query.
        auto exists =
            conn.query_int64("SELECT EXISTS(SELECT 1 FROM chat_session WHERE id = ?1)", session_id);
        if (!exists) return std::unexpected(db_error(std::move(exists.error())));
        if (*exists == 0) return std::unexpected(session_not_found_error(session_id));
        // Read in the same transaction as the insert. If a later step fails, the rollback removes
        // the row and the next append computes the same number again.
        auto ordinal = next_message_ordinal(conn, session_id);
        if (!ordinal) return std::unexpected(std::move(ordinal.error()));
        auto r = conn.execute(
            "INSERT INTO chat_message (id, session_id, ordinal, role, status, content, citations, "
            "created_at, skill_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
            "strftime('%Y-%m-%dT%H:%M:%fZ','now'), ?8)",
            message_id, session_id, *ordinal, chat_role_text(role), chat_status_text(status),
            content, *citations_json, skill_id);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        // Images, documents and files each count from 0 on their own, so three images and two
        // documents get 0 to 2 and 0 to 1.
        for (std::size_t i = 0; i < images.size(); ++i) {
          auto ok =
              insert_chat_image_row(conn, message_id, static_cast<std::int64_t>(i), images[i]);
          if (!ok) return std::unexpected(std::move(ok.error()));
        }
        for (std::size_t i = 0; i < documents.size(); ++i) {
          const DocumentAttachmentRecord& d = documents[i];
          // Stored as NULL without a PDF, even if the record carries a stray page count, so
          // pdf_hash and pdf_pages are set or NULL together.
          const std::optional<std::int64_t> pages =
              d.pdf ? std::optional<std::int64_t>(d.pdf_pages) : std::nullopt;
          // The record has no row id, so one is made here; document_id names the knowledge-base
          // document instead.
          auto dr = conn.execute(
              "INSERT INTO chat_document_attachment (id, message_id, ordinal, document_id, title, "
              "summary, cover_data_url, truncated, context, pdf_hash, pdf_pages, created_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
              "strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
              common::new_uuid_v4(), message_id, static_cast<std::int64_t>(i), d.document_id,
              d.title, d.summary, d.cover_data_url, d.truncated ? 1 : 0, d.context, pdf_hashes[i],
              pages);
          if (!dr) return std::unexpected(db_error(std::move(dr.error())));
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
          auto fr = write_file_attachment(conn, message_id, static_cast<std::int64_t>(i), files[i]);
          if (!fr) return std::unexpected(db_error(std::move(fr.error())));
        }
        // Only a user message can name a session, and only while the title is empty. An empty
        // first question writes an empty title, which leaves the next user message free to set it;
        // later ones change nothing.
        if (role == ChatRole::user) {
          auto title = read_session_title(conn, session_id);
          if (!title) return std::unexpected(std::move(title.error()));
          if (title->empty()) {
            auto tr = conn.execute("UPDATE chat_session SET title = ?2 WHERE id = ?1", session_id,
                                   base::utf8_prefix_chars(content, kTitleChars));
            if (!tr) return std::unexpected(db_error(std::move(tr.error())));
          }
        }
        // Runs for every role, so an answer also moves the session's updated_at forward.
        auto ur = conn.execute(
            "UPDATE chat_session SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
            "WHERE id = ?1",
            session_id);
        if (!ur) return std::unexpected(db_error(std::move(ur.error())));
        return {};
      });
  if (!written) return std::unexpected(std::move(written.error()));
  return message_id;
}

std::expected<void, VaultError> update_message_usage(Vault& vault, std::string_view message_id,
                                                     const UsageStats& usage,
                                                     std::span<const std::string> chunk_ids) {
  // Serialized before the database is locked, so usage that cannot be written as JSON fails
  // without touching the row.
  auto json = serialize_usage(usage, chunk_ids);
  if (!json) return std::unexpected(std::move(json.error()));
  auto db = vault.lock_db();
  auto r = db->execute("UPDATE chat_message SET usage = ?2 WHERE id = ?1", message_id, *json);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  // SQLite counts the rows an UPDATE matched, even when the new value equals the old one. Writing
  // the same usage twice is therefore not taken for a missing message. The count must be read
  // before another write on this connection.
  if (db->changes() == 0) return std::unexpected(message_not_found_error(message_id));
  return {};
}

}  // namespace lorvex::chat_store
