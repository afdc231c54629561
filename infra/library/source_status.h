// The state of imported sources as the source list and the pending-import list show it, and the
// ignore mark a person sets on a source and takes off again to retry it.
//
// The reads take the connection mutex for their statements only. Ignoring is one statement that
// keeps an existing mark (and its time) as it is; retrying removes the mark first and then parses
// the source, so the mark stays gone even when the parse is refused.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/library/sync_entry.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

struct SourceStatusRow {
  std::string id;
  std::string source_hash;
  std::string media_type;
  std::vector<std::string> paths;  // primary location first, then by location id
  std::string content_status;      // of the first linked document; empty when none
  bool parsed = false;
  bool ignored = false;
};

// Every source in discovery order (then id).
std::expected<std::vector<SourceStatusRow>, vault::VaultError> list_sources_with_status(
    vault::Vault& vault);

// A source waiting for its parse, with its first document (by link time, then link id) and its
// primary location (else the first by id).
struct PendingImport {
  std::string source_id;
  std::string document_id;
  std::string title;
  std::string status;  // the document's content status
  std::string path;
};

// The sources neither parsed nor ignored that have a document and a location, in discovery order
// (then id).
std::expected<std::vector<PendingImport>, vault::VaultError> list_pending_imports(
    vault::Vault& vault);

// Marks the source ignored; a source already marked keeps its mark. "SOURCE_NOT_FOUND" for an
// id that names no source.
std::expected<void, vault::VaultError> ignore_source(vault::Vault& vault,
                                                     std::string_view source_id);

// Removes the source's ignore mark (if any), then parses it (`parse_source`).
std::expected<DocumentSyncEntry, vault::VaultError> retry_source(vault::Vault& vault,
                                                                 std::string_view source_id);

// The document whose id is `id`, or a document linked to the source `id`; nothing when none.
std::expected<std::optional<std::string>, vault::VaultError> document_for_id_or_source(
    vault::Vault& vault, std::string_view id);

}  // namespace lorvex::library
