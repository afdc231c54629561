// Source registration and the in-memory import. Invariants: a `source` row is never updated; it
// is deleted only when its original was released and no document links it, in the same
// transaction that registers the content afresh, with the `source_no_delete` trigger dropped
// and re-created inside that transaction; a new document starts 'discovered'.
#include "infra/library/source_import.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "core/base/utf8.h"
#include "core/text/normalize.h"
#include "infra/blob/blob_store.h"
#include "infra/common/ids.h"
#include "infra/library/categories.h"
#include "infra/library/document_reads.h"
#include "infra/library/parse_dispatch.h"
#include "infra/library/parse_source.h"
#include "infra/library/rejections.h"
#include "infra/library/source_records.h"
#include "infra/library/store_parsed.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

// The last component of a path, or nothing for an empty path, a root or a "." / ".." ending.
std::optional<std::string_view> file_name_of(std::string_view path) {
  // Trailing slashes are stripped first, so "a/b/" yields "b". A root such as "/" shrinks to an
  // empty string and ends as nullopt. The result is a view into path and lives only as long as the
  // caller's buffer.
  std::string_view rest = path;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::size_t slash = rest.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Must stay equivalent to the trigger that register_source drops, since this text is what protects
// the table from then on.
constexpr std::string_view kRecreateSourceNoDelete =
    "CREATE TRIGGER IF NOT EXISTS source_no_delete BEFORE DELETE ON source BEGIN SELECT "
    "RAISE(ABORT,'immutable source'); END;";

}  // namespace

// Formats nanoseconds since the Unix epoch as a UTC time with 0, 3, 6 or 9 fractional digits, the
// shortest group that loses nothing. For example, 1500000000 gives
// "1970-01-01T00:00:01.500+00:00".
std::string rfc3339_utc(std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / 1'000'000'000;
  std::int64_t nanos = unix_nanos % 1'000'000'000;
  // C++ division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1
  // the pair (0, -1) becomes (-1, 999999999), which prints as 1969-12-31T23:59:59.999999999+00:00.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  const std::chrono::sys_seconds tp{std::chrono::seconds(secs)};
  // floor rounds down, also for negative times, so the time of day left over lies between 0 and 24
  // hours. For -1 second the day is 1969-12-31 and the rest is 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(tp);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{tp - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // The coarsest unit is tried first, and the padding keeps leading zeros: 1000 nanoseconds is
    // no whole millisecond but one whole microsecond, and becomes ".000001".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

// Finds or creates, in this order, the source, its location, its document and the link between
// them; each later row needs the ids settled before it. The caller must hold the connection and an
// open transaction, and must roll back on error, because a failure halfway leaves earlier writes
// in place. Registering the same bytes at the same path again reuses the rows already there.
std::expected<RegisteredSource, VaultError> register_source(vault::Vault& vault,
                                                            sqlite::Connection& conn,
                                                            std::string_view path,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::string_view mtime, bool readable) {
  // The hash of the content, not the path, identifies a source: equal bytes found at two paths
  // share one source row and get two locations.
  const std::string content_hash = text::blake3_hex(bytes);
  auto file_name = file_name_of(path);
  if (!file_name) {
    return std::unexpected(
        VaultError::invalid_operation("SOURCE_NAME_MISSING", "missing source name"));
  }
  const std::string_view media_type = media_type_for_file_name(*file_name);
  // Name and path are both checked before the first query, so these refusals leave the database
  // and the blob store untouched.
  if (!base::is_valid_utf8(path)) {
    return std::unexpected(
        VaultError::invalid_operation("SOURCE_PATH_INVALID", "invalid source path"));
  }

  // The source with this content, if any: (id, original retained). The statement is finished
  // before anything else runs, since dropping a trigger needs no statement in progress.
  std::optional<std::pair<std::string, bool>> known;
  {
    auto row = conn.query_row("SELECT id, original_retained FROM source WHERE source_hash=?1",
                              content_hash);
    // A missing row arrives as an error of kind NoRows and means new content; another kind is a
    // real failure and is passed on.
    if (!row && row.error().kind != sqlite::ErrorKind::NoRows) {
      return std::unexpected(db_error(std::move(row.error())));
    }
    if (row) {
      auto id = row->get_text(0);
      if (!id) return std::unexpected(db_error(id.error()));
      auto retained = row->get_bool(1);
      if (!retained) return std::unexpected(db_error(retained.error()));
      known.emplace(std::move(*id), *retained);
    }
  }
  std::string source_id;
  if (!known) {
    source_id = common::new_uuid_v4();
  } else if (known->second) {
    source_id = known->first;
  } else {
    // A released source can be replaced only when no document depends on it, so the link is
    // checked before the rows are deleted.
    auto linked = source_has_document(conn, known->first);
    if (!linked) return std::unexpected(std::move(linked.error()));
    if (*linked) {
      source_id = known->first;  // released, but still presenting a document: reused as it is
    } else {
      // A released orphan: its rows go, and the content is registered afresh. The guard
      // trigger is dropped and re-created inside the caller's transaction.
      if (auto r = execute_plain(conn, "DROP TRIGGER IF EXISTS source_no_delete"); !r) {
        return std::unexpected(std::move(r.error()));
      }
      if (auto r = delete_source_rows(conn, known->first); !r) {
        return std::unexpected(std::move(r.error()));
      }
      if (auto r = execute_plain(conn, kRecreateSourceNoDelete); !r) {
        return std::unexpected(std::move(r.error()));
      }
      source_id = common::new_uuid_v4();
    }
  }

  // A reused id is found here, which skips the blob write and the insert. A fresh id, whether for
  // new content or a replaced orphan, is not found and takes both steps.
  auto source_exists =
      conn.query_int64("SELECT EXISTS(SELECT 1 FROM source WHERE id=?1)", source_id);
  if (!source_exists) return std::unexpected(db_error(std::move(source_exists.error())));
  if (*source_exists == 0) {
    // The blob comes first because its id goes into the source row.
    auto blob_id = blob::put_blob(vault.path(), bytes);
    if (!blob_id) return std::unexpected(std::move(blob_id.error()));
    auto r = conn.execute(
        "INSERT INTO source(id,source_hash,media_type,size,blob_hash,discovered_at) VALUES "
        "(?1,?2,?3,?4,?5,strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
        source_id, content_hash, media_type, static_cast<std::int64_t>(bytes.size()), *blob_id);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
  }

  // A known path for this source is left as it is: the stored mtime and readable flag are not
  // refreshed.
  auto location_exists = conn.query_int64(
      "SELECT EXISTS(SELECT 1 FROM source_location WHERE source_id=?1 AND path=?2)", source_id,
      path);
  if (!location_exists) return std::unexpected(db_error(std::move(location_exists.error())));
  if (*location_exists == 0) {
    auto has_location = source_has_location(conn, source_id);
    if (!has_location) return std::unexpected(std::move(has_location.error()));
    // The values are bound out of column order: parameter 6 is is_primary and parameter 7 is
    // readable. The first location of a source gets is_primary 1, as has_location is false then;
    // later ones get 0.
    auto r = conn.execute(
        "INSERT INTO source_location(id,source_id,path,file_name,mtime,readable,is_primary) "
        "VALUES (?1,?2,?3,?4,?5,?7,?6)",
        common::new_uuid_v4(), source_id, path, *file_name, mtime,
        static_cast<std::int64_t>(!*has_location), static_cast<std::int64_t>(readable));
    if (!r) return std::unexpected(db_error(std::move(r.error())));
  }

  std::string document_id;
  std::string relation = "primary";
  // The document is chosen in three steps: one already linked to this source, else one that
  // another source has at the same path, else a new one. So if a file at /a/n.md is edited, its
  // new bytes form a new source that joins the existing document as "supplemental".
  auto first = first_document_of_source(conn, source_id);
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first) {
    document_id = std::move(**first);
  } else {
    auto other = document_at_other_source_path(conn, path, source_id);
    if (!other) return std::unexpected(std::move(other.error()));
    if (*other) {
      document_id = std::move(**other);
      relation = "supplemental";
    } else {
      document_id = common::new_uuid_v4();
      auto r = conn.execute(
          "INSERT INTO local_document(id,title,content_status,doc_kind,created_at,updated_at) "
          "VALUES (?1,?2,'discovered',?3,strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-"
          "%dT%H:%M:%fZ','now'))",
          document_id, title_from_file_name(*file_name), doc_kind_for_media_type(media_type));
      if (!r) return std::unexpected(db_error(std::move(r.error())));
    }
  }

  // Checked so that registering a source again does not add a second link for the same pair.
  auto linked = document_source_link_exists(conn, document_id, source_id);
  if (!linked) return std::unexpected(std::move(linked.error()));
  if (!*linked) {
    auto r = conn.execute(
        "INSERT INTO local_document_source(id,document_id,source_id,relation_kind,created_at) "
        "VALUES (?1,?2,?3,?4,strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
        common::new_uuid_v4(), document_id, source_id, relation);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
  }
  return RegisteredSource{std::move(source_id), std::move(document_id)};
}

// Registration commits before parsing begins, so a rejected parse returns an error while the
// source and its document stay registered. Both paths, given markdown or the file's own bytes, end
// in a stored version before the category is set.
std::expected<ImportOutcome, VaultError> import_source_file(
    vault::Vault& vault, std::string_view file_name, std::span<const std::uint8_t> bytes,
    const std::optional<std::string>& category_name, const std::optional<std::string>& markdown) {
  // The type is judged by file name alone and is checked even when markdown is supplied, since the
  // original bytes are registered either way.
  if (!parser_for_file_name(file_name)) {
    return std::unexpected(
        VaultError::invalid_operation("SOURCE_UNSUPPORTED", "unsupported file type"));
  }
  // The upper limit is inclusive: exactly kMaxInputBytes is accepted, one byte more is refused,
  // and so is an empty file.
  if (bytes.empty() || bytes.size() > kMaxInputBytes) {
    return std::unexpected(
        VaultError::invalid_operation("SOURCE_SIZE_INVALID", "file size out of range"));
  }
  const std::string content_hash = text::blake3_hex(bytes);
  {
    auto db = vault.lock_db();
    // Content that already has a document returns that document with the flag true, before
    // anything is written; the given category and markdown are then not applied. With several
    // links the oldest one decides.
    auto existing = db->query_optional_text(
        "SELECT lds.document_id FROM source s JOIN local_document_source lds ON lds.source_id = "
        "s.id WHERE s.source_hash = ?1 ORDER BY lds.created_at LIMIT 1",
        content_hash);
    if (!existing) return std::unexpected(db_error(std::move(existing.error())));
    if (*existing) return ImportOutcome{std::move(**existing), true};
  }

  // The fresh UUID gives each import its own path. Without it, two different files named a.md
  // would share a path, and register_source would attach the second to the first one's document.
  const std::string path =
      fmt::format("{}/{}/{}", kVirtualPathPrefix, common::new_uuid_v4(), file_name);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string mtime = rfc3339_utc(now);

  // Declared outside the block because its ids are needed after the locks are released.
  RegisteredSource registered;
  {
    // The blob lock is taken before the connection lock and, being declared first, is released
    // last. Held in shared mode until after the commit, it keeps an exclusive holder out between
    // writing the blob and committing the row that names it.
    std::shared_lock blob_guard(vault.blob_lock());
    auto db = vault.lock_db();
    // Immediate mode takes SQLite's write lock at the start, so no other connection can write
    // between the lookups in register_source and its inserts.
    auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
    if (!tx) return std::unexpected(db_error(std::move(tx.error())));
    auto r = register_source(vault, db.conn(), path, bytes, mtime, false);
    if (!r) {
      tx->rollback();
      return std::unexpected(std::move(r.error()));
    }
    if (auto c = tx->commit(); !c) return std::unexpected(db_error(std::move(c.error())));
    // The ids are taken over only once the commit has succeeded.
    registered = std::move(*r);
  }
  invalidate_document_cache(vault, registered.document_id);

  if (markdown) {
    // The fixed name makes the dispatch treat the supplied text as Markdown, whatever the type of
    // the original file.
    auto parsed = parse_document("content.md", parser::as_bytes(*markdown));
    if (!parsed) return std::unexpected(vault_error_from_rejection(std::move(parsed.error())));
    auto stored = store_parsed_document(vault, registered.source_id, registered.document_id,
                                        std::move(*parsed), keep_originals_enabled());
    if (!stored) return std::unexpected(std::move(stored.error()));
    invalidate_document_cache(vault, registered.document_id);
  } else {
    // Must run after the block above: parse_source takes the connection mutex itself and reads
    // back the rows committed there.
    auto parsed = parse_source(vault, registered.source_id);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
  }

  if (category_name) {
    // A name of nothing but white space files the document nowhere.
    if (!category_name_key(*category_name).empty()) {
      // Filing comes last, so a document whose parse failed is not filed. An error here leaves the
      // imported document and its version in place.
      auto r = set_document_category_by_name(vault, registered.document_id, *category_name);
      if (!r) return std::unexpected(std::move(r.error()));
    }
  }
  return ImportOutcome{std::move(registered.document_id), false};
}

}  // namespace lorvex::library
