// Library operations around sources: the lookups that the import, the deletion and the parse
// commands ask on a connection they hold, the re-parse of a document's source, the list of
// sources still waiting for parsing, a version's text by number, and the cancellation of
// processing tasks.
//
// The connection lookups take no lock (the caller holds the mutex, and its transaction when it
// writes). The vault operations take the connection mutex for their own statement only and
// release it before calling further library code that takes it again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/library/source_records.h"
#include "infra/library/sync_entry.h"
#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// Whether any document links the source.
inline std::expected<bool, vault::VaultError> source_is_referenced(sqlite::Connection& conn,
                                                                   std::string_view source_id) {
  return source_has_document(conn, source_id);
}
inline std::expected<bool, vault::VaultError> source_has_locations(sqlite::Connection& conn,
                                                                   std::string_view source_id) {
  return source_has_location(conn, source_id);
}
// The document of another source seen at `path`, if any.
inline std::expected<std::optional<std::string>, vault::VaultError> document_at_path_elsewhere(
    sqlite::Connection& conn, std::string_view path, std::string_view source_id) {
  return document_at_other_source_path(conn, path, source_id);
}
inline std::expected<bool, vault::VaultError> document_has_source(sqlite::Connection& conn,
                                                                  std::string_view document_id,
                                                                  std::string_view source_id) {
  return document_source_link_exists(conn, document_id, source_id);
}
// Deletes the source's ignored mark, its locations and its row, in that order. The caller has
// removed its parse and document links and lifted `source_no_delete` inside its transaction.
inline std::expected<void, vault::VaultError> remove_source_rows(sqlite::Connection& conn,
                                                                 std::string_view source_id) {
  return delete_source_rows(conn, source_id);
}

// Parses the document's source again: the 'primary' link first, then the oldest. A document
// without a source (or a failed lookup) is "DOCUMENT_SOURCE_NOT_FOUND".
std::expected<DocumentSyncEntry, vault::VaultError> parse_document_source(
    vault::Vault& vault, std::string_view document_id);

// Sources neither parsed nor ignored, by discovery time, then id.
std::expected<std::vector<std::string>, vault::VaultError> list_unparsed_sources(
    vault::Vault& vault);

// The Markdown of the document's version with this number; "VERSION_NOT_FOUND" when none.
std::expected<std::string, vault::VaultError> version_markdown_by_number(
    vault::Vault& vault, std::string_view document_id, std::int64_t version_no);

// Cancels the open tasks (queued, running, paused, failed, verification_pending) whose id,
// document id or source id is `id`; returns how many changed.
std::expected<std::int64_t, vault::VaultError> cancel_processing_tasks(vault::Vault& vault,
                                                                       std::string_view id);

// Pauses the tasks of one type ("ocr" or "clean") that still wait in the queue; tasks in any other
// status and of other types stay as they are. Returns how many changed.
std::expected<std::int64_t, vault::VaultError> pause_queued_processing_tasks(
    vault::Vault& vault, std::string_view task_type);

}  // namespace lorvex::library
