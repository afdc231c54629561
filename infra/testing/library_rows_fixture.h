// Test helper: rows the library's own writers do not create (sessions, bindings, tasks, chat
// attachments, covers), inserted with plain SQL so tests can put real references in place.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "infra/blob/blob_store.h"
#include "infra/common/ids.h"
#include "infra/vault/vault.h"

namespace lorvex::library::test {

// Runs one statement with `args` bound in order, the first to ?1, the second to ?2 and so on; the
// row helpers below all write through it. It returns nothing, so a helper still hands back its id
// when its insert was refused.
template <class... Args>
inline void exec_sql(vault::Vault& v, std::string_view sql, const Args&... args) {
  // The handle lives until the function returns, so a helper that runs two statements takes the
  // database twice and the two are not one transaction.
  auto db = v.lock_db();
  auto r = db->execute(sql, args...);
  // Records a non-fatal failure with the statement's text: the test is marked failed but runs on.
  if (!r) ADD_FAILURE() << sql << ": " << r.error().to_string();
}

// Filler with the length of a SHA-256 in hex. It is computed from no content, so rows that carry
// it agree on their hashes whatever documents they point at.
inline const std::string kHash64(64, 'a');

// The tenant is fixed to 't1' and the expiry lies in 2999, so the row stays unexpired whenever the
// tests run.
inline std::string add_account_session(vault::Vault& v) {
  const std::string id = common::new_uuid_v4();
  exec_sql(
      v,
      "INSERT INTO account_session(id, auth_mode, sys_user_id, tenant_id, permission_snapshot, "
      "expires_at, status) VALUES (?1, 'hmac', 'u', 't1', '{}', '2999-01-01T00:00:00Z', "
      "'active')",
      id);
  return id;
}

// The tenant comes from the caller and is not compared with the session's 't1'.
inline std::string add_binding(vault::Vault& v, const std::string& document_id,
                               const std::string& session_id, const std::string& tenant_id,
                               const std::string& stable_version_id) {
  const std::string id = common::new_uuid_v4();
  // ?6 fills both the fingerprint and the content hash. The quoted 'now' is stored as that literal
  // word, not as a time, so these columns cannot order rows.
  exec_sql(
      v,
      "INSERT INTO remote_wiki_binding(id, document_id, account_session_id, tenant_id, "
      "target_category_id, target_article_id, stable_version_id, version_fingerprint, "
      "wiki_content_hash, save_status, index_status, binding_status, last_success_at, "
      "created_at, updated_at, synced_title) VALUES (?1, ?2, ?3, ?4, 'cat', 'art', ?5, ?6, ?6, "
      "'saved', 'ready', 'active', 'now', 'now', 'now', 'Title')",
      id, document_id, session_id, tenant_id, stable_version_id, kHash64);
  return id;
}

// Only the status varies in the task's state; the remote save and index states stay 'unbound' and
// 'unknown' whatever status is passed.
inline std::string add_push_task(vault::Vault& v, const std::string& document_id,
                                 const std::string& session_id, const std::string& version_id,
                                 const std::string& status) {
  const std::string id = common::new_uuid_v4();
  // ?1 serves as id, logic key and idempotency key, so two tasks for the same document and version
  // still differ in all three. ?5 puts the same filler in all four hash columns.
  exec_sql(v,
           "INSERT INTO push_task(id, document_id, account_session_id, target_category_id, "
           "version_id, version_fingerprint, wiki_content_hash, chunker_version, "
           "chunk_manifest_hash, request, operation, logic_key, request_hash, idempotency_key, "
           "status, remote_save_status, remote_index_status, created_at, updated_at) VALUES (?1, "
           "?2, ?3, 'cat', ?4, ?5, ?5, 'lorvex-chunk-v1', ?5, '{}', 'create', ?1, ?5, ?1, ?6, "
           "'unbound', 'unknown', 'now', 'now')",
           id, document_id, session_id, version_id, kHash64, status);
  return id;
}

// The source and the input version are optional, so a task can refer to the document alone.
inline std::string add_processing_task(vault::Vault& v, const std::string& document_id,
                                       const std::optional<std::string>& source_id,
                                       const std::optional<std::string>& input_version_id,
                                       const std::string& status) {
  const std::string id = common::new_uuid_v4();
  exec_sql(v,
           "INSERT INTO processing_task(id, document_id, source_id, input_version_id, task_type, "
           "provider_type, provider_name, data_boundary, confirmation_id, confirmation_hash, "
           "confirmation_at, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'clean', "
           "'local', 'p', 'local', 'c', 'h', 'now', ?5, 'now', 'now')",
           id, document_id, source_id, input_version_id, status);
  return id;
}

// A chat session with one message; returns the message id.
inline std::string add_chat_message(vault::Vault& v) {
  const std::string session = common::new_uuid_v4();
  const std::string message = common::new_uuid_v4();
  exec_sql(v,
           "INSERT INTO chat_session(id, title, created_at, updated_at) VALUES (?1, 'chat', 'now', "
           "'now')",
           session);
  // Written after the session because it refers to it. Each call makes a new session, so ordinal 0
  // is never used twice in one.
  exec_sql(v,
           "INSERT INTO chat_message(id, session_id, ordinal, role, content, created_at) VALUES "
           "(?1, ?2, 0, 'user', 'hello', 'now')",
           message, session);
  return message;
}

// A chat attachment holding `bytes` inline under `content_hash`.
inline std::string add_chat_attachment(vault::Vault& v, const std::string& message_id, int ordinal,
                                       std::string_view bytes, const std::string& content_hash) {
  const std::string id = common::new_uuid_v4();
  // The cast stores the bound bytes as a BLOB. The size is taken from `bytes` (five for "hello"),
  // while `content_hash` is stored as given, so several attachments can share one hash.
  exec_sql(v,
           "INSERT INTO chat_attachment(id, message_id, ordinal, mime, size, width, height, "
           "content_hash, data, thumb, created_at) VALUES (?1, ?2, ?3, 'image/png', ?4, 1, 1, ?5, "
           "CAST(?6 AS BLOB), x'', 'now')",
           id, message_id, ordinal, static_cast<std::int64_t>(bytes.size()), content_hash, bytes);
  return id;
}

// A cover for the document, its bytes stored as a blob; returns the blob id.
inline std::string add_cover(vault::Vault& v, const std::string& document_id,
                             std::string_view bytes) {
  // The blob is stored before the row, since its id becomes the row's `blob_hash`.
  auto blob_id = blob::put_blob(v.path(), bytes);
  EXPECT_TRUE(blob_id);
  exec_sql(v,
           "INSERT INTO document_cover(document_id, name, mime, size, blob_hash, created_at) "
           "VALUES (?1, 'cover.png', 'image/png', ?2, ?3, 'now')",
           document_id, static_cast<std::int64_t>(bytes.size()), *blob_id);
  return *blob_id;
}

}  // namespace lorvex::library::test
