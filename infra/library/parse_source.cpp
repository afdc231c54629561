// The connection lock is held for the lookups and the blob read only; parsing runs unlocked.
#include "infra/library/parse_source.h"

#include "infra/blob/blob_store.h"
#include "infra/library/blob_sweep.h"
#include "infra/library/document_reads.h"
#include "infra/library/parse_dispatch.h"
#include "infra/library/rejections.h"
#include "infra/library/store_parsed.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

// What load_source hands to parse_source. Every member owns its data, so it stays valid after the
// connection lock taken in load_source is gone and parsing can run without it.
struct SourceBytes {
  std::string document_id;
  std::string file_name;
  std::vector<std::uint8_t> bytes;
};

// Checks come in a fixed order, cheapest first: ignored, linked document, file name, retained
// original, and only then the blob itself. Each failure returns at once, so an ignored source
// reports SOURCE_IGNORED even when its original is released too.
std::expected<SourceBytes, VaultError> load_source(vault::Vault& vault,
                                                   std::string_view source_id) {
  auto db = vault.lock_db();
  auto ignored =
      db->query_int64("SELECT EXISTS(SELECT 1 FROM ignored_source WHERE source_id=?1)", source_id);
  if (!ignored) return std::unexpected(db_error(std::move(ignored.error())));
  if (*ignored != 0) return std::unexpected(VaultError::invalid_operation("SOURCE_IGNORED"));
  // A source may be linked to several documents; the earliest link wins, so repeated parses go to
  // the same document.
  auto document = db->query_optional_text(
      "SELECT document_id FROM local_document_source WHERE source_id=?1 ORDER BY created_at "
      "LIMIT 1",
      source_id);
  if (!document) return std::unexpected(db_error(std::move(document.error())));
  // Two layers are unpacked: the outer expected carries a failed query, the inner optional is
  // empty when no link row matched.
  if (!*document) {
    return std::unexpected(
        VaultError::invalid_operation("SOURCE_NOT_FOUND", std::string(source_id)));
  }
  // The file name matters to the parse, as it goes to parse_document with the bytes. Sorting by
  // is_primary in descending order takes the primary location first and falls back to another one.
  auto file_name = db->query_text(
      "SELECT file_name FROM source_location WHERE source_id=?1 ORDER BY is_primary DESC LIMIT 1",
      source_id);
  if (!file_name) return std::unexpected(db_error(std::move(file_name.error())));
  auto blob = read_source_blob(db.conn(), source_id);
  if (!blob) return std::unexpected(std::move(blob.error()));
  // The pair holds the blob id and whether the original is still kept; the flag must be tested
  // before the blob is read.
  if (!blob->second) {
    return std::unexpected(VaultError::invalid_operation("SOURCE_ORIGINAL_RELEASED"));
  }
  auto bytes = blob::read_blob(vault.path(), blob->first);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return SourceBytes{std::move(**document), std::move(*file_name), std::move(*bytes)};
}

}  // namespace

std::expected<DocumentSyncEntry, VaultError> parse_source(vault::Vault& vault,
                                                          std::string_view source_id) {
  auto source = load_source(vault, source_id);
  if (!source) return std::unexpected(std::move(source.error()));
  auto parsed = parse_document(source->file_name, source->bytes);
  if (!parsed) {
    {
      // The lock is taken again just for this update. The block ends it before the cache is
      // invalidated, and the failure mark is in place by then.
      auto db = vault.lock_db();
      // The changed-row count is not examined: zero rows is a normal result for a document that
      // already has content. The rejection's kind is read here, before the error is moved into the
      // return value below.
      auto marked = mark_document_failed(db.conn(), source->document_id,
                                         import_failure_code_for_rejection(parsed.error().kind));
      if (!marked) return std::unexpected(std::move(marked.error()));
    }
    invalidate_document_cache(vault, source->document_id);
    return std::unexpected(vault_error_from_rejection(std::move(parsed.error())));
  }
  // The parsed document is moved into the store call, while source stays intact because its
  // document_id is still needed to load the entry.
  auto stored = store_parsed_document(vault, source_id, source->document_id, std::move(*parsed),
                                      keep_originals_enabled());
  if (!stored) return std::unexpected(std::move(stored.error()));
  return load_document_sync_entry(vault, source->document_id);
}

}  // namespace lorvex::library
