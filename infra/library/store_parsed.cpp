// The store of a parse result. Invariants: nothing is written for a source that already has a
// `parsed_source` row; every failure after BEGIN rolls the whole store back (blob files already
// written stay unreferenced); the sweep and the cache invalidation run only after a commit, with
// the connection mutex released.
#include "infra/library/store_parsed.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "infra/common/ids.h"
#include "infra/library/blob_sweep.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_writer.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::library {
namespace {

using parser::compact_json;
using parser::Json;
using vault::VaultError;

using vault::db_error;

// Moves names, types and bytes out of the parse result to avoid copying large assets, so
// parsed.assets is spent afterwards. The Markdown is left alone, because finish_parsed_store still
// needs it. Each asset's source_location must be set, as it is dereferenced.
std::vector<VersionAssetInput> asset_inputs(parser::ParsedDocument& parsed) {
  std::vector<VersionAssetInput> out;
  out.reserve(parsed.assets.size());
  for (auto& a : parsed.assets) {
    out.push_back({std::move(a.name), std::move(a.mime), compact_json(*a.source_location),
                   std::move(a.bytes)});
  }
  return out;
}

// Starts from an explicit array so that a parse without warnings is stored as [] and not as null.
Json parsed_warning_list(const parser::ParsedDocument& parsed) {
  Json warnings = Json::array();
  for (const auto& w : parsed.warnings) warnings.push_back(w);
  return warnings;
}

std::expected<bool, VaultError> source_already_stored(sqlite::Connection& conn,
                                                      std::string_view source_id) {
  auto r =
      conn.query_int64("SELECT EXISTS(SELECT 1 FROM parsed_source WHERE source_id=?1)", source_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return *r != 0;
}

}  // namespace

// Does the database part inside the caller's transaction, without committing or rolling back. An
// error may come after some rows are written, so the caller must then roll back. The returned
// writes tell finish_parsed_store what to do after the commit.
std::expected<ParsedStoreWrites, VaultError> write_parsed_document(
    sqlite::Connection& conn, vault::Vault& vault, std::string_view source_id,
    std::string_view document_id, parser::ParsedDocument& parsed, bool keep_originals,
    const PreparedParsedVersion* prepared) {
  ParsedStoreWrites outcome;
  const bool pending_ocr = parsed.pending_ocr;
  // Empty text is accepted only while OCR is pending. The check comes before any write.
  if (!pending_ocr && parsed.markdown.empty()) {
    return std::unexpected(VaultError::invalid_operation("PARSER_FAILED"));
  }
  auto stored_before = source_already_stored(conn, source_id);
  if (!stored_before) return std::unexpected(std::move(stored_before.error()));

  // A source stored before gets no second version. With OCR pending, the code still goes on to the
  // status update below; otherwise it returns at once.
  if (!*stored_before) {
    // The slot pairs the next version number with the id of the parent version.
    auto slot = detail::next_version_slot(conn, document_id);
    if (!slot) return std::unexpected(std::move(slot.error()));

    detail::VersionRow row;
    row.id = common::new_uuid_v4();
    row.document_id = std::string(document_id);
    row.version_no = slot->first;
    row.kind = "parsed";
    row.parent_version_id = std::move(slot->second);
    row.data_boundary = "local";
    // Declared outside the branch because row.prepared_text may point into it and must stay valid
    // until insert_version_row has run.
    std::optional<PreparedParsedVersion> worked_out;
    if (pending_ocr) {
      // The parser has no final text yet, so the version holds a placeholder, and its quality
      // record carries the parser's warnings.
      row.markdown = kPendingOcrPlaceholder;
      row.outline = "[]";
      row.structure = compact_json(Json{{"format", "pending_ocr"}});
      row.quality = compact_json(
          Json{{"eligibility", "pending_ocr"}, {"warnings", parsed_warning_list(parsed)}});
    } else {
      // A caller that prepared the version beforehand spares this work while the locks are held;
      // without that, it is done here.
      if (prepared == nullptr) worked_out = prepare_parsed_version(parsed, source_id);
      const PreparedParsedVersion& p = prepared ? *prepared : *worked_out;
      row.markdown = parsed.markdown;
      row.outline = p.outline;
      row.structure = p.structure;
      row.quality = p.quality;
      row.source_location = p.source_location;
      row.prepared_text = &p.text;
    }
    // The version row goes in first, because the parsed_source row and the assets below refer to
    // its id.
    auto hashes = detail::insert_version_row(conn, row);
    if (!hashes) return std::unexpected(std::move(hashes.error()));
    if (auto r = conn.execute("INSERT INTO parsed_source(source_id,version_id) VALUES (?1,?2)",
                              source_id, row.id);
        !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
    // This is given the vault's path as well as the connection, since asset bytes go to blob
    // files. It also uses up parsed.assets.
    if (auto r = detail::insert_version_assets(conn, vault.path(), row.id, asset_inputs(parsed));
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    outcome.new_version = row.id;
  } else if (!pending_ocr) {
    return outcome;  // stored before: nothing changes
  }

  if (pending_ocr) {
    // Only a 'discovered' or 'failed' document moves to 'pending_ocr'; one that has reached
    // 'draft', for example, is not set back. Matching no row is not an error.
    if (auto r = conn.execute(
            "UPDATE local_document SET content_status='pending_ocr',updated_at=strftime('%Y-%m-"
            "%dT%H:%M:%fZ','now') WHERE id=?1 AND content_status IN ('discovered','failed')",
            document_id);
        !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
    return outcome;  // OCR needs the originals: they are never released on this road
  }
  // Reached only when this call stored a real text. A document that waited for OCR may move on to
  // 'draft' here, while any status outside the list stays as it is.
  if (auto r = conn.execute(
          "UPDATE local_document SET content_status='draft',updated_at=strftime('%Y-%m-%dT%H:%M:"
          "%fZ','now') WHERE id=?1 AND content_status IN ('discovered','pending_ocr','failed')",
          document_id);
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  // The release is part of the same transaction, but the ids are only collected here; the files
  // are swept after the commit, since a rollback would make the originals needed again.
  if (!keep_originals) {
    auto released = release_source_originals(conn, document_id);
    if (!released) return std::unexpected(std::move(released.error()));
    outcome.released = std::move(*released);
  }
  return outcome;
}

// Call this only after the commit and with the connection mutex released. It takes the Markdown
// out of parsed and appends to to_sweep without clearing it, so a caller can gather ids over
// several stores and sweep once.
void finish_parsed_store(vault::Vault& vault, std::string_view document_id,
                         ParsedStoreWrites writes, parser::ParsedDocument& parsed,
                         std::vector<std::string>& to_sweep) {
  for (std::string& id : writes.released) to_sweep.push_back(std::move(id));
  // With OCR pending, the stored text is the placeholder and not parsed.markdown, so caching the
  // latter would show a text that differs from the stored version.
  if (writes.new_version && !parsed.pending_ocr) {
    cache_version_markdown(vault, *writes.new_version, std::move(parsed.markdown));
  }
  // Runs even without a new version, because a repeated pending OCR result can still have changed
  // the document's status.
  invalidate_document_cache(vault, document_id);
  // A new version is work for the index runner: it chunks (and, with a model, embeds) it now
  // instead of at its next unrelated wake-up.
  if (writes.new_version) notify_rag_runner(vault);
}

// Needs no connection, so it can run before any lock is taken. The outline and structure must be
// set, as both are dereferenced.
PreparedParsedVersion prepare_parsed_version(const parser::ParsedDocument& parsed,
                                             std::string_view source_id) {
  PreparedParsedVersion p;
  p.outline = compact_json(*parsed.outline);
  p.structure = compact_json(*parsed.structure);
  p.quality =
      compact_json(Json{{"eligibility", "draft"}, {"warnings", parsed_warning_list(parsed)}});
  // {"locations":...,"sourceId":...} as the sorted-key compact writer gives it, written around
  // the serialised locations: a whole copy of a tree that holds one object per line of the
  // document would double the parse's peak memory for nothing.
  const std::string locations = parser::source_location_json(parsed);
  // Serialising the id as JSON adds its quotes and any escapes, so it can be appended as it is.
  const std::string id = compact_json(Json(std::string(source_id)));
  // The 26 is the fixed text around the two values: 13 characters for the opening with the first
  // key, 12 for the comma with the second key, and 1 for the closing brace.
  p.source_location.reserve(locations.size() + id.size() + 26);
  p.source_location += "{\"locations\":";
  p.source_location += locations;
  p.source_location += ",\"sourceId\":";
  p.source_location += id;
  p.source_location += '}';
  p.text = prepare_version_text(parsed.markdown);
  return p;
}

// The form for a single store: it sweeps right away what the other overload collected. After a
// failure the list is empty, because ids are added only once the commit has succeeded.
std::expected<void, VaultError> store_parsed_document(vault::Vault& vault,
                                                      std::string_view source_id,
                                                      std::string_view document_id,
                                                      parser::ParsedDocument parsed,
                                                      bool keep_originals) {
  std::vector<std::string> released;
  auto r = store_parsed_document(vault, source_id, document_id, std::move(parsed), keep_originals,
                                 released);
  release_unreferenced_blobs(vault, released);
  return r;
}

std::expected<void, VaultError> store_parsed_document(
    vault::Vault& vault, std::string_view source_id, std::string_view document_id,
    parser::ParsedDocument parsed, bool keep_originals, std::vector<std::string>& to_sweep,
    const PreparedParsedVersion* prepared) {
  // Lives outside the locked block so that the results can be used after the locks are gone.
  ParsedStoreWrites writes;
  {
    // The blob lock is taken before the connection mutex and held until after the commit, so a
    // holder of the exclusive lock cannot run between the writing of a blob file and the commit of
    // the row that names it. Shared mode still admits other writers.
    std::shared_lock blob_guard(vault.blob_lock());
    auto db = vault.lock_db();
    auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
    if (!tx) return std::unexpected(db_error(std::move(tx.error())));
    auto r = write_parsed_document(db.conn(), vault, source_id, document_id, parsed, keep_originals,
                                   prepared);
    if (!r) {
      tx->rollback();
      return std::unexpected(std::move(r.error()));
    }
    // A failed commit leaves before anything is cached, announced or queued for the sweep.
    if (auto c = tx->commit(); !c) return std::unexpected(db_error(std::move(c.error())));
    writes = std::move(*r);
  }
  finish_parsed_store(vault, document_id, std::move(writes), parsed, to_sweep);
  return {};
}

}  // namespace lorvex::library
