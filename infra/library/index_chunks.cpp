// Chunk rows. Contents are stored in the stored-text form; locations as compact JSON text.
#include "infra/library/index_chunks.h"

#include <nlohmann/json.hpp>

#include "infra/common/ids.h"
#include "infra/library/stored_text.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

std::expected<std::vector<IndexChunk>, VaultError> load_index_chunks(vault::Vault& vault,
                                                                     std::string_view version_id) {
  auto db = vault.lock_db();
  // Chunks of another format are left out. The literal has to stay equal to
  // text::kChunkManifestVersion, under which replace_index_chunks writes; otherwise freshly stored
  // chunks would not be found.
  auto st = db->prepare(
      "SELECT ordinal, content, source_location FROM index_chunk WHERE version_id = ?1 AND "
      "chunker_version = 'lorvex-chunk-v1' ORDER BY ordinal ASC");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(version_id); !b) return std::unexpected(db_error(b.error()));
  std::vector<IndexChunk> out;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) return out;
    auto ordinal = st->get_int64(0);
    if (!ordinal) return std::unexpected(db_error(ordinal.error()));
    auto content = st->get_blob(1);
    if (!content) return std::unexpected(db_error(content.error()));
    auto location = st->get_optional_text(2);
    if (!location) return std::unexpected(db_error(location.error()));
    auto text = decode_stored_text(*content);
    // One content that cannot be decoded fails the whole load, so a caller does not get a list
    // with a gap in it.
    if (!text) return std::unexpected(std::move(text.error()));
    IndexChunk chunk;
    chunk.ordinal = static_cast<std::uint64_t>(*ordinal);
    chunk.content = std::move(*text);
    if (*location) {
      // Parsing runs with exceptions off, so malformed text comes back as a discarded value and
      // the chunk simply keeps no location. Content is treated more strictly than this, because a
      // chunk is of no use without its text.
      nlohmann::json j = nlohmann::json::parse(**location, nullptr, false);
      if (!j.is_discarded()) chunk.source_location = std::move(j);
    }
    out.push_back(std::move(chunk));
  }
}

std::expected<std::string, VaultError> replace_index_chunks(vault::Vault& vault,
                                                            std::string_view version_id,
                                                            std::string_view version_fingerprint,
                                                            std::span<const IndexChunk> chunks) {
  auto r = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        // The old rows go first, in the same transaction as the inserts. If a later insert fails,
        // returning the error undoes this deletion too. With an empty span this is the only
        // change, and the version ends up without chunks.
        if (auto d = conn.execute(
                "DELETE FROM index_chunk WHERE version_id = ?1 AND chunker_version = ?2",
                version_id, text::kChunkManifestVersion);
            !d) {
          return std::unexpected(db_error(std::move(d.error())));
        }
        auto st = conn.prepare(
            "INSERT INTO index_chunk (id, version_id, version_fingerprint, chunker_version, "
            "ordinal, content, source_location, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
            "strftime('%Y-%m-%dT%H:%M:%fZ','now'))");
        if (!st) return std::unexpected(db_error(std::move(st.error())));
        for (const IndexChunk& chunk : chunks) {
          std::optional<std::string> location;
          // A missing location is stored as NULL, while an empty object is stored as "{}", so the
          // two stay distinct on loading.
          if (chunk.source_location) location = chunk.source_location->dump();
          const std::vector<std::uint8_t> content = encode_stored_text(chunk.content);
          // The one prepared statement serves each chunk. SQLite refuses new bindings on a
          // statement that has run until it is reset; before the first chunk the reset has no
          // effect.
          st->reset();
          auto b = st->bind_all(common::new_uuid_v4(), version_id, version_fingerprint,
                                text::kChunkManifestVersion,
                                static_cast<std::int64_t>(chunk.ordinal), content, location);
          if (!b) return std::unexpected(db_error(std::move(b.error())));
          if (auto run = st->run(); !run) return std::unexpected(db_error(std::move(run.error())));
        }
        return {};
      });
  if (!r) return std::unexpected(std::move(r.error()));
  // The hash is computed from the caller's chunks after the commit, not from the stored rows. It
  // follows the span's order, whereas load_index_chunks sorts by ordinal, so hashing a loaded list
  // can give another value.
  return text::chunk_manifest_hash(version_fingerprint, chunks);
}

std::expected<std::string, VaultError> read_doc_kind(vault::Vault& vault,
                                                     std::string_view document_id) {
  auto db = vault.lock_db();
  auto t = db->query_text("SELECT doc_kind FROM local_document WHERE id = ?1", document_id);
  // An unknown id arrives here as a database error, because the query finds no row. It is not
  // turned into an empty kind.
  if (!t) return std::unexpected(db_error(std::move(t.error())));
  return std::move(*t);
}

}  // namespace lorvex::library
