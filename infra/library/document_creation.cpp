// Document creation. Lock order: `blob_lock` (shared) from before the blob is written until the
// source row that references it is committed, then the connection mutex inside it.
#include "infra/library/document_creation.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/text/char_class.h"
#include "core/text/normalize.h"
#include "infra/blob/blob_store.h"
#include "infra/common/ids.h"
#include "infra/library/category_names.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_records.h"
#include "infra/library/source_import.h"
#include "infra/library/version_writer.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

// Stores a text in the vault and builds the rows that make it a readable document. create_document
// settles the title, file name, ids and content hash first, then writes the blob and source rows
// in one transaction and the category, document and link rows in a second. The source id chosen in
// the first feeds the second, and the version id made at the start returns in the closing parse
// link. The two name helpers are pure functions, applied in order: the file name is built from the
// title after trimming and defaulting, so an empty title still gives a usable name.
constexpr std::string_view kMediaType = "text/markdown";

}  // namespace

// The trimmed view points into the caller's buffer, so the result is copied into an owned string
// before it is returned.
std::string created_document_title(std::string_view title) {
  const std::string_view t = helpers::trim_white_space(title);
  return t.empty() ? std::string(kUntitledDocument) : std::string(t);
}

// Works by code point, not by byte, so a multi-byte letter is kept whole or replaced by a single
// underscore. For example "Plan A/B-2" gives "Plan_A_B-2.md", and "v1.0" gives "v1_0.md" because
// the dot is replaced too. Different titles can share a name: "a b" and "a/b" both give "a_b.md",
// so the name does not identify a document.
std::string created_document_file_name(std::string_view title) {
  std::string out;
  std::size_t pos = 0;
  while (pos < title.size()) {
    // utf8_next moves pos forward itself, which is what ends the loop. A result without a value
    // takes the underscore branch below.
    auto c = base::utf8_next(title, pos);
    if (c && (*c == '-' || text::is_alphanumeric(*c))) {
      base::append_utf8(out, *c);
    } else {
      out.push_back('_');
    }
  }
  return out + ".md";
}

// Call it without the connection mutex, since every stage takes that lock for itself. On success
// the caller gets the ids generated here; the source id is not reported, because it may belong to
// a source that was already stored.
std::expected<std::pair<std::string, std::string>, VaultError> create_document(
    vault::Vault& vault, std::string_view title_arg, std::string_view category_name,
    std::string_view content) {
  const std::string title = created_document_title(title_arg);
  const std::string document_id = "doc-" + common::new_uuid_v4();
  // Used only if no source has this content yet; otherwise the id found in the table replaces it.
  const std::string new_source_id = "src-" + common::new_uuid_v4();
  const std::string version_id = "ver-" + common::new_uuid_v4();
  const auto now = std::chrono::system_clock::now();
  const std::string mtime = rfc3339_utc(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  const std::string file_name = created_document_file_name(title);
  const std::string path = std::string(kCreatedDocumentFolder) + file_name;
  const std::string source_hash = text::blake3_hex(content);

  std::string source_id;
  {
    // Shared mode lets several creations run side by side while keeping out a holder of the
    // exclusive lock. Without it, the new blob could be taken for unreferenced in the gap before
    // its source row commits.
    std::shared_lock blob_guard(vault.blob_lock());
    auto blob_id = blob::put_blob(vault.path(), content);
    if (!blob_id) return std::unexpected(std::move(blob_id.error()));
    auto db = vault.lock_db();
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // add the same hash between the lookup and the insert below.
    auto r = vault::immediate_transaction(
        db.conn(), [&](sqlite::Connection& conn) -> std::expected<std::string, VaultError> {
          auto existing =
              conn.query_optional_text("SELECT id FROM source WHERE source_hash = ?1", source_hash);
          if (!existing) return std::unexpected(db_error(std::move(existing.error())));
          std::string id;
          // Equal content shares one source row. Creating "abc" under two titles gives two
          // documents and two locations but a single source.
          if (*existing) {
            id = std::move(**existing);
          } else {
            id = new_source_id;
            // The conflict clause reacts to a repeated id only; repeated content has already been
            // caught by the hash lookup above.
            auto ins = conn.execute(
                "INSERT INTO source (id, source_hash, media_type, size, blob_hash, discovered_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON "
                "CONFLICT(id) DO UPDATE SET blob_hash = excluded.blob_hash",
                id, source_hash, kMediaType, static_cast<std::int64_t>(content.size()), *blob_id);
            if (!ins) return std::unexpected(db_error(std::move(ins.error())));
          }
          // Decides is_primary for the location below. A new source has no location, so the query
          // gives 0 and the row is stored with 1; a reused source that already has a primary
          // location gets a further one with 0.
          auto has_primary = conn.query_int64(
              "SELECT EXISTS(SELECT 1 FROM source_location WHERE source_id=?1 AND is_primary=1)",
              id);
          if (!has_primary) return std::unexpected(db_error(std::move(has_primary.error())));
          // The same content under the same file name meets the (source_id, path) conflict: the
          // existing row keeps its id and primary flag, and only mtime moves.
          auto loc = conn.execute(
              "INSERT INTO source_location (id, source_id, path, file_name, mtime, readable, "
              "is_primary) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6) ON CONFLICT(source_id, path) DO "
              "UPDATE SET mtime = excluded.mtime",
              "loc-" + common::new_uuid_v4(), id, path, file_name, mtime,
              *has_primary == 0 ? 1 : 0);
          if (!loc) return std::unexpected(db_error(std::move(loc.error())));
          return id;
        });
    if (!r) return std::unexpected(std::move(r.error()));
    source_id = std::move(*r);
  }

  {
    // The guards of the first block are gone by now, so the connection mutex can be taken again.
    // The source must be committed or visible before this point, because the kind and link
    // statements refer to it by id.
    auto db = vault.lock_db();
    auto r = vault::immediate_transaction(
        db.conn(), [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
          std::optional<std::string> category_id;
          const std::string_view wanted = helpers::trim_white_space(category_name);
          if (!wanted.empty()) {
            // A name that fails validation is not yet an error: the branch below lets the reserved
            // uncategorized name through with category_id left empty.
            auto valid = validate_category_name(wanted);
            if (valid) {
              auto found = find_category_by_name(conn, *valid);
              if (!found) return std::unexpected(std::move(found.error()));
              if (*found) {
                category_id = std::move(*found);
              } else {
                // Runs inside the document's transaction, so a category created here disappears
                // again if a later insert fails.
                auto id = insert_category(conn, *valid);
                if (!id) return std::unexpected(std::move(id.error()));
                category_id = std::move(*id);
              }
            } else if (!is_uncategorized_name(wanted)) {
              return std::unexpected(std::move(valid.error()));
            }
          }
          // The kind starts empty and is filled in by the next statement; the status "discovered"
          // lasts until set_content_status replaces it after the commit.
          auto doc = conn.execute(
              "INSERT INTO local_document (id, title, category_id, content_status, doc_kind, "
              "created_at, updated_at) VALUES (?1, ?2, ?3, 'discovered', '', "
              "strftime('%Y-%m-%dT%H:%M:%fZ','now'), strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
              document_id, title, category_id);
          if (!doc) return std::unexpected(db_error(std::move(doc.error())));
          // The kind comes from the media type in the source row, not from kMediaType, because a
          // reused source may have been stored under another type. A row with text/markdown falls
          // through to 'document', one with image/png gives 'image'.
          auto kind = conn.execute(
              "UPDATE local_document SET doc_kind = CASE WHEN (SELECT media_type FROM source WHERE "
              "id = ?2) = 'application/pdf' THEN 'pdf' WHEN (SELECT media_type FROM source WHERE "
              "id = ?2) LIKE 'image/%' THEN 'image' WHEN (SELECT media_type FROM source WHERE id "
              "= ?2) = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' THEN "
              "'table' WHEN (SELECT media_type FROM source WHERE id = ?2) = "
              "'application/vnd.openxmlformats-officedocument.presentationml.presentation' THEN "
              "'presentation' ELSE 'document' END WHERE id = ?1",
              document_id, source_id);
          if (!kind) return std::unexpected(db_error(std::move(kind.error())));
          auto link = conn.execute(
              "INSERT INTO local_document_source (id, document_id, source_id, relation_kind, "
              "created_at) VALUES (?1, ?2, ?3, 'primary', strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
              "rel-" + common::new_uuid_v4(), document_id, source_id);
          if (!link) return std::unexpected(db_error(std::move(link.error())));
          return {};
        });
    if (!r) return std::unexpected(std::move(r.error()));
  }
  // set_content_status invalidates again, but only when it succeeds. Doing it here as well makes
  // the committed document appear in the list even if the next step fails.
  invalidate_document_cache(vault, document_id);

  if (auto r = set_content_status(vault, document_id, "draft"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Must come before the parse link, which refers to this version by id.
  auto version = add_document_version(vault, version_id, document_id, "human_reviewed",
                                      std::nullopt, content, kCreatedDocumentQuality, {});
  if (!version) return std::unexpected(std::move(version.error()));
  {
    auto db = vault.lock_db();
    // A single statement outside a transaction commits by itself. OR IGNORE leaves a row that is
    // already there untouched and still counts as success.
    auto r =
        db->execute("INSERT OR IGNORE INTO parsed_source(source_id, version_id) VALUES (?1, ?2)",
                    source_id, version_id);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
  }
  return std::pair<std::string, std::string>(document_id, version_id);
}

}  // namespace lorvex::library
