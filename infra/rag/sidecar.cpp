// Attaching the sidecar: location, creation script, layout check, rebuild, the move of rows out
// of the legacy tables in the vault database, orphan clean-up and compaction.
//
// The whole attach runs under the vault connection mutex, so two threads never attach at once
// and every caller sees either a detached or a fully prepared "rag" schema.
#include "infra/rag/sidecar.h"

#include <string>
#include <system_error>
#include <utility>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "core/base/utf8.h"
#include "infra/common/app_home.h"
#include "infra/common/private_files.h"
#include "infra/sqlite/transaction.h"
#include "infra/vault/page_reclaim.h"

namespace lorvex::rag {
namespace {

using vault::VaultError;

using vault::db_error;

constexpr std::int64_t kCompactMinFreeBytes = 67'108'864;

// The seven tables and seven indexes, in this order; columns and constraints are the layout of
// schema version 1.
constexpr std::string_view kCreateScript = R"sql(
CREATE TABLE rag.rag_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  schema_version INTEGER NOT NULL,
  vault_id TEXT NOT NULL
);
CREATE TABLE rag.rag_chunk (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL,
  version_id TEXT NOT NULL,
  chunker_version TEXT NOT NULL,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  start_byte INTEGER NOT NULL CHECK (start_byte >= 0),
  end_byte INTEGER NOT NULL CHECK (end_byte > start_byte),
  content BLOB NOT NULL,
  heading_path TEXT,
  context TEXT,
  terms BLOB NOT NULL,
  tokenizer_version TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (version_id, chunker_version, ordinal)
);
CREATE TABLE rag.rag_chunk_embedding (
  chunk_id TEXT NOT NULL REFERENCES rag_chunk(id) ON DELETE CASCADE,
  space_id TEXT NOT NULL,
  dimensions INTEGER NOT NULL CHECK (dimensions > 0),
  vector BLOB NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (chunk_id, space_id)
);
CREATE TABLE rag.rag_index_job (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL,
  version_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('running', 'succeeded', 'failed')),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  error_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (document_id, version_id)
);
CREATE TABLE rag.rag_index_state (
  space_id TEXT PRIMARY KEY,
  source_kind TEXT NOT NULL CHECK (source_kind IN ('local', 'external')),
  model_id TEXT NOT NULL,
  dimensions INTEGER NOT NULL CHECK (dimensions > 0),
  is_active INTEGER NOT NULL CHECK (is_active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE rag.rag_table (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL,
  version_id TEXT NOT NULL,
  extractor_version TEXT NOT NULL,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  start_byte INTEGER NOT NULL CHECK (start_byte >= 0),
  end_byte INTEGER NOT NULL CHECK (end_byte > start_byte),
  heading_path TEXT,
  name TEXT NOT NULL,
  caption TEXT,
  columns TEXT NOT NULL,
  profile BLOB NOT NULL,
  rows BLOB NOT NULL,
  row_count INTEGER NOT NULL CHECK (row_count >= 0),
  summary_row_count INTEGER NOT NULL CHECK (summary_row_count >= 0),
  created_at TEXT NOT NULL,
  UNIQUE (version_id, extractor_version, ordinal)
);
CREATE TABLE rag.rag_table_state (
  version_id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL,
  extractor_version TEXT NOT NULL,
  table_count INTEGER NOT NULL CHECK (table_count >= 0),
  created_at TEXT NOT NULL
);
CREATE INDEX rag.rag_chunk_document ON rag_chunk(document_id);
CREATE INDEX rag.rag_chunk_embedding_space ON rag_chunk_embedding(space_id);
CREATE INDEX rag.rag_index_job_version ON rag_index_job(version_id, status);
CREATE UNIQUE INDEX rag.rag_index_state_one_active ON rag_index_state(is_active) WHERE is_active = 1;
CREATE INDEX rag.rag_table_document ON rag_table(document_id);
CREATE INDEX rag.rag_table_state_document ON rag_table_state(document_id);
CREATE INDEX rag.rag_table_version ON rag_table(version_id, start_byte);
)sql";

constexpr std::string_view kLegacyRowsExist =
    "SELECT EXISTS(SELECT 1 FROM main.rag_chunk) OR EXISTS(SELECT 1 FROM main.rag_table) OR "
    "EXISTS(SELECT 1 FROM main.rag_table_state) OR EXISTS(SELECT 1 FROM main.rag_index_job) OR "
    "EXISTS(SELECT 1 FROM main.rag_index_state)";

// Copies every legacy row into the sidecar (an embedding only when its chunk came along), then
// empties the legacy tables. INSERT OR REPLACE lets a migrated row win over a sidecar row it
// conflicts with, including the one-active-space index.
constexpr std::string_view kLegacyMoveScript = R"sql(
INSERT OR REPLACE INTO rag.rag_index_state
  (space_id, source_kind, model_id, dimensions, is_active, created_at, updated_at)
  SELECT space_id, source_kind, model_id, dimensions, is_active, created_at, updated_at
  FROM main.rag_index_state;
INSERT OR REPLACE INTO rag.rag_index_job
  (id, document_id, version_id, status, attempts, error_code, created_at, updated_at)
  SELECT id, document_id, version_id, status, attempts, error_code, created_at, updated_at
  FROM main.rag_index_job;
INSERT OR REPLACE INTO rag.rag_chunk
  (id, document_id, version_id, chunker_version, ordinal, start_byte, end_byte, content,
   heading_path, context, terms, tokenizer_version, created_at)
  SELECT id, document_id, version_id, chunker_version, ordinal, start_byte, end_byte, content,
   heading_path, context, terms, tokenizer_version, created_at
  FROM main.rag_chunk;
INSERT OR REPLACE INTO rag.rag_chunk_embedding (chunk_id, space_id, dimensions, vector, created_at)
  SELECT chunk_id, space_id, dimensions, vector, created_at FROM main.rag_chunk_embedding
  WHERE chunk_id IN (SELECT id FROM rag.rag_chunk);
INSERT OR REPLACE INTO rag.rag_table
  (id, document_id, version_id, extractor_version, ordinal, start_byte, end_byte, heading_path,
   name, caption, columns, profile, rows, row_count, summary_row_count, created_at)
  SELECT id, document_id, version_id, extractor_version, ordinal, start_byte, end_byte,
   heading_path, name, caption, columns, profile, rows, row_count, summary_row_count, created_at
  FROM main.rag_table;
INSERT OR REPLACE INTO rag.rag_table_state
  (version_id, document_id, extractor_version, table_count, created_at)
  SELECT version_id, document_id, extractor_version, table_count, created_at
  FROM main.rag_table_state;
DELETE FROM main.rag_chunk_embedding;
DELETE FROM main.rag_chunk;
DELETE FROM main.rag_table;
DELETE FROM main.rag_table_state;
DELETE FROM main.rag_index_job;
DELETE FROM main.rag_index_state;
)sql";

constexpr std::string_view kOrphanCleanup = R"sql(
DELETE FROM rag.rag_chunk WHERE document_id NOT IN (SELECT id FROM main.local_document)
  OR version_id NOT IN (SELECT id FROM main.document_version);
DELETE FROM rag.rag_table WHERE document_id NOT IN (SELECT id FROM main.local_document)
  OR version_id NOT IN (SELECT id FROM main.document_version);
DELETE FROM rag.rag_table_state WHERE document_id NOT IN (SELECT id FROM main.local_document)
  OR version_id NOT IN (SELECT id FROM main.document_version);
DELETE FROM rag.rag_index_job WHERE document_id NOT IN (SELECT id FROM main.local_document)
  OR version_id NOT IN (SELECT id FROM main.document_version);
)sql";

void detach(sqlite::Connection& conn) { (void)conn.exec("DETACH DATABASE rag"); }

std::expected<void, VaultError> attach_and_check(sqlite::Connection& conn,
                                                 const std::string& path_text,
                                                 std::string_view vault_id) {
  if (auto r = conn.execute("ATTACH DATABASE ?1 AS rag", path_text); !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  return ensure_sidecar_schema(conn, vault_id);
}

// Deletes one file; a missing file is fine, any other failure is an input/output error.
std::expected<void, VaultError> remove_if_present(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(VaultError::io(ec, p.string() + ": " + ec.message()));
  }
  return {};
}

std::expected<void, VaultError> move_legacy_rows(sqlite::Connection& conn) {
  auto exists = conn.query_int64(kLegacyRowsExist);
  if (!exists) return std::unexpected(db_error(std::move(exists.error())));
  if (*exists == 0) return {};
  {
    auto tx = sqlite::Transaction::begin(conn, sqlite::TransactionMode::Immediate);
    if (!tx) return std::unexpected(db_error(std::move(tx.error())));
    if (auto r = conn.exec(kLegacyMoveScript); !r) {
      tx->rollback();
      return std::unexpected(db_error(std::move(r.error())));
    }
    if (auto c = tx->commit(); !c) return std::unexpected(db_error(std::move(c.error())));
  }
  auto due = compaction_due(conn);
  if (!due) return std::unexpected(std::move(due.error()));
  if (*due) return compact_schema(conn, "main");
  return {};
}

std::expected<void, VaultError> compact_sidecar_if_worthwhile(sqlite::Connection& conn) {
  auto page_size = conn.query_int64("PRAGMA rag.page_size");
  if (!page_size) return std::unexpected(db_error(std::move(page_size.error())));
  auto page_count = conn.query_int64("PRAGMA rag.page_count");
  if (!page_count) return std::unexpected(db_error(std::move(page_count.error())));
  auto free_count = conn.query_int64("PRAGMA rag.freelist_count");
  if (!free_count) return std::unexpected(db_error(std::move(free_count.error())));
  if (*page_size * *free_count >= kCompactMinFreeBytes && 5 * *free_count >= *page_count) {
    return compact_schema(conn, "rag");
  }
  return {};
}

// SQLite's verdict on a file whose pages are damaged, or that is no database at all.
bool is_damage(const VaultError& e) {
  const sqlite::Error* db = e.database_error();
  if (db == nullptr || db->kind != sqlite::ErrorKind::Sqlite) return false;
  const int primary = db->code & 0xFF;
  return primary == 11 /* SQLITE_CORRUPT */ || primary == 26 /* SQLITE_NOTADB */;
}

// Deletes the sidecar's three files (a missing one is fine) and attaches an empty sidecar again.
std::expected<void, VaultError> recreate_sidecar(sqlite::Connection& conn,
                                                 const std::string& path_text,
                                                 std::string_view vault_id) {
  detach(conn);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto r = remove_if_present(path_text + suffix); !r) return r;
  }
  return attach_and_check(conn, path_text, vault_id);
}

// Steps 2 to 8 of the attach, on the locked connection. Leaves "rag" attached on success.
std::expected<void, VaultError> prepare_sidecar(vault::Vault& vault, sqlite::Connection& conn) {
  const std::filesystem::path path = sidecar_path(vault.path());
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return std::unexpected(VaultError::io(ec, path.parent_path().string() + ": " + ec.message()));
  }
  const std::string path_text = path.string();
  if (!base::is_valid_utf8(path_text)) {
    return std::unexpected(VaultError::integrity(std::string(kSidecarPathNotUtf8)));
  }
  // The sidecar holds the indexed text: one made by an older build, or beside the vault where
  // there is no app home, may still be readable by other users. It is closed before SQLite
  // opens it, so the log files it creates take its modes.
  (void)common::restrict_to_owner(path.parent_path());
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    (void)common::restrict_to_owner(path_text + suffix);
  }

  if (auto first = attach_and_check(conn, path_text, vault.vault_id()); !first) {
    // Whatever the reason (not a database, another vault, unreadable metadata), the sidecar is
    // only a cache of the vault: start it again empty.
    if (auto second = recreate_sidecar(conn, path_text, vault.vault_id()); !second) {
      return second;
    }
  }
  auto settle = [&]() -> std::expected<void, VaultError> {
    if (auto r = move_legacy_rows(conn); !r) return r;
    if (auto r = conn.exec(kOrphanCleanup); !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
    return compact_sidecar_if_worthwhile(conn);
  };
  auto settled = settle();
  // A sidecar whose pages are damaged passes the metadata check and fails here: it is only a
  // cache of the vault, so it is started again empty, once.
  if (!settled && is_damage(settled.error())) {
    if (auto r = recreate_sidecar(conn, path_text, vault.vault_id()); !r) return r;
    settled = settle();
  }
  return settled;
}

}  // namespace

std::filesystem::path sidecar_path_for(const std::filesystem::path& vault_path,
                                       const std::optional<std::filesystem::path>& app_home) {
  std::filesystem::path result;
  if (app_home) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(vault_path, ec);
    const std::string hashed = base::utf8_lossy((ec ? vault_path : canonical).string());
    const base::Blake3Digest digest = base::blake3(hashed);
    const std::string key = base::to_hex(digest).substr(0, 16);
    result = *app_home / "cache" / key / "rag.db";
  } else {
    std::filesystem::path folder = vault_path;
    folder += ".rag";
    result = folder / "rag.db";
  }
  // An absolute path never reads as a "file:" URI on a connection that accepts URIs.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(result, ec);
  return ec ? result : absolute;
}

std::filesystem::path sidecar_path(const std::filesystem::path& vault_path) {
  return sidecar_path_for(vault_path, common::app_home_dir());
}

std::expected<LockedConnection, VaultError> attach_rag_sidecar(vault::Vault& vault) {
  LockedConnection db = vault.lock_db();
  if (vault.rag_attached.load(std::memory_order_acquire)) return db;
  if (auto r = prepare_sidecar(vault, db.conn()); !r) {
    detach(db.conn());
    return std::unexpected(std::move(r.error()));
  }
  vault.rag_attached.store(true, std::memory_order_release);
  return db;
}

std::expected<bool, VaultError> rebuild_sidecar_if_damaged(vault::Vault& vault) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  sqlite::Connection& conn = db->conn();
  bool healthy = false;
  if (auto st = conn.prepare("PRAGMA rag.quick_check")) {
    auto step = st->step();
    // The first row is "ok" for a sound file; damage gives other rows or a failing step.
    healthy = step && *step && st->column_text(0) == "ok";
  }
  if (healthy) return false;
  const std::string path_text = sidecar_path(vault.path()).string();
  if (auto r = recreate_sidecar(conn, path_text, vault.vault_id()); !r) {
    detach(conn);
    vault.rag_attached.store(false, std::memory_order_release);
    return std::unexpected(std::move(r.error()));
  }
  return true;
}

std::expected<void, VaultError> ensure_sidecar_schema(sqlite::Connection& conn,
                                                      std::string_view vault_id) {
  auto objects = conn.query_int64("SELECT COUNT(*) FROM rag.sqlite_master");
  if (!objects) return std::unexpected(db_error(std::move(objects.error())));
  if (*objects != 0) {
    auto meta = conn.query_row("SELECT schema_version, vault_id FROM rag.rag_meta WHERE id = 1");
    if (!meta) return std::unexpected(db_error(std::move(meta.error())));
    auto version = meta->get_int64(0);
    if (!version) return std::unexpected(db_error(std::move(version.error())));
    auto owner = meta->get_text(1);
    if (!owner) return std::unexpected(db_error(std::move(owner.error())));
    if (*version != kSidecarSchemaVersion || *owner != vault_id) {
      return std::unexpected(VaultError::integrity(std::string(kSidecarMismatch)));
    }
    if (auto r = conn.exec("PRAGMA rag.journal_mode=WAL; PRAGMA rag.synchronous=NORMAL;"); !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
    return {};
  }
  // Incremental vacuum must be chosen before the first table exists.
  if (auto r = conn.exec("PRAGMA rag.auto_vacuum=INCREMENTAL; PRAGMA rag.journal_mode=WAL;"); !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  {
    auto tx = sqlite::Transaction::begin(conn, sqlite::TransactionMode::Immediate);
    if (!tx) return std::unexpected(db_error(std::move(tx.error())));
    if (auto r = conn.exec(kCreateScript); !r) {
      tx->rollback();
      return std::unexpected(db_error(std::move(r.error())));
    }
    if (auto r = conn.execute(
            "INSERT INTO rag.rag_meta (id, schema_version, vault_id) VALUES (1, ?1, ?2)",
            kSidecarSchemaVersion, vault_id);
        !r) {
      tx->rollback();
      return std::unexpected(db_error(std::move(r.error())));
    }
    if (auto c = tx->commit(); !c) return std::unexpected(db_error(std::move(c.error())));
  }
  if (auto r = conn.exec("PRAGMA rag.synchronous=NORMAL;"); !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  return {};
}

std::expected<bool, VaultError> compaction_due(sqlite::Connection& conn) {
  return vault::read_sidecar_page_stats(conn);
}

std::expected<void, VaultError> compact_schema(sqlite::Connection& conn, std::string_view schema) {
  return vault::incremental_vacuum_schema(conn, schema);
}

}  // namespace lorvex::rag
