// Storing a parsed document as a new immutable version of its source's document.
//
// One immediate transaction writes the version (through the one version writer), its assets,
// the `parsed_source` row that makes a second store of the same source a no-op, and the
// document's content status; when originals are not kept, the originals of the document's
// parsed sources are released in the same transaction and swept after the commit. A document
// waiting for OCR gets a placeholder version instead of the parsed text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/library/version_writer.h"
#include "infra/parser/parsed_document.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

inline constexpr std::string_view kPendingOcrPlaceholder = "<!-- pending OCR -->";

// Takes `blob_lock` (shared) and the connection mutex itself: the caller holds neither.
// Refuses an empty Markdown text on the content road with "PARSER_FAILED".
std::expected<void, vault::VaultError> store_parsed_document(vault::Vault& vault,
                                                             std::string_view source_id,
                                                             std::string_view document_id,
                                                             parser::ParsedDocument parsed,
                                                             bool keep_originals);
// What storing a parsed document (not one waiting for OCR) costs in processor time without the
// database: the version's JSON texts, hashes and stored text. A batch works it out on the thread
// that parsed the document, so the thread that stores only writes.
struct PreparedParsedVersion {
  std::string outline;
  std::string structure;
  std::string quality;
  std::string source_location;
  PreparedVersionText text;
};
PreparedParsedVersion prepare_parsed_version(const parser::ParsedDocument& parsed,
                                             std::string_view source_id);

// The same, except that the blob ids of the originals it releases are appended to `to_sweep`
// instead of being swept at once: a batch sweeps them together (release_unreferenced_blobs)
// after its stores. Until then the released blobs stay on disk, unreferenced. `prepared`, when
// given, is prepare_parsed_version of `parsed` and `source_id`; the store then reads none of
// the outline, structure and source location trees of `parsed` (the caller may free them).
std::expected<void, vault::VaultError> store_parsed_document(
    vault::Vault& vault, std::string_view source_id, std::string_view document_id,
    parser::ParsedDocument parsed, bool keep_originals, std::vector<std::string>& to_sweep,
    const PreparedParsedVersion* prepared = nullptr);

// The writes of one store, for callers that hold the transaction themselves (a batch stores many
// documents in one transaction, each under a savepoint): the caller holds `blob_lock` (shared)
// and the connection mutex, inside an open transaction. Nothing outside the database changes
// until finish_parsed_store, which runs after the commit with neither held.
struct ParsedStoreWrites {
  std::vector<std::string> released;       // blob ids to sweep after the commit
  std::optional<std::string> new_version;  // id of the version written, if any
};
std::expected<ParsedStoreWrites, vault::VaultError> write_parsed_document(
    sqlite::Connection& conn, vault::Vault& vault, std::string_view source_id,
    std::string_view document_id, parser::ParsedDocument& parsed, bool keep_originals,
    const PreparedParsedVersion* prepared);
// After the commit of `writes`: the released blob ids join `to_sweep`, the new version's text
// (moved out of `parsed`) goes to the text cache and the document's cache entry is dropped.
void finish_parsed_store(vault::Vault& vault, std::string_view document_id,
                         ParsedStoreWrites writes, parser::ParsedDocument& parsed,
                         std::vector<std::string>& to_sweep);

// `vault.keep_originals` of the global configuration; true when it cannot be loaded.
bool keep_originals_enabled();

}  // namespace lorvex::library
