// Free-page statistics and the incremental vacuum. Nothing here opens a transaction: the
// incremental vacuum and the checkpoint are statements of their own.
#include "infra/vault/page_reclaim.h"

#include <string>

namespace lorvex::vault {
namespace {

// One less than 64 MiB (67,108,864), because read_sidecar_page_stats compares with a strict ">":
// exactly 64 MiB of free pages still passes.
constexpr std::int64_t kMinFreeBytes = 67'108'863;

}  // namespace

std::expected<bool, VaultError> read_sidecar_page_stats(sqlite::Connection& conn) {
  auto mode = conn.query_int64("PRAGMA auto_vacuum");
  if (!mode) return std::unexpected(db_error(std::move(mode.error())));
  // SQLite answers 0 for no auto-vacuum, 1 for full and 2 for incremental. An incremental vacuum
  // has no effect in the other two modes, so the remaining queries are skipped.
  if (*mode != 2) return false;
  auto page_size = conn.query_int64("PRAGMA page_size");
  if (!page_size) return std::unexpected(db_error(std::move(page_size.error())));
  auto page_count = conn.query_int64("PRAGMA page_count");
  if (!page_count) return std::unexpected(db_error(std::move(page_count.error())));
  auto free_count = conn.query_int64("PRAGMA freelist_count");
  if (!free_count) return std::unexpected(db_error(std::move(free_count.error())));
  // Multiplying by 5 avoids the rounding of an integer division. With 4,096-byte pages, 16,384
  // free of 81,920 pass both tests; with 81,921 pages in total the first one fails.
  return *free_count * 5 >= *page_count && *page_size * *free_count > kMinFreeBytes;
}

std::expected<void, VaultError> incremental_vacuum_schema(sqlite::Connection& conn,
                                                          std::string_view schema) {
  // The schema name is spliced into the statement, so it may only be a plain identifier.
  if (schema.empty())
    return std::unexpected(db_error(sqlite::Error::invalid_query("empty schema")));
  for (char c : schema) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::unexpected(db_error(sqlite::Error::invalid_query("invalid schema name")));
  }
  const std::string name(schema);
  auto st = conn.prepare("PRAGMA " + name + ".incremental_vacuum");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto r = st->run(); !r) return std::unexpected(db_error(std::move(r.error())));
  // In WAL mode the main file shrinks only at a checkpoint, so this has to follow the vacuum.
  // TRUNCATE also cuts the log file to zero bytes.
  if (auto r = conn.exec("PRAGMA " + name + ".wal_checkpoint(TRUNCATE);"); !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  return {};
}

std::expected<bool, VaultError> reclaim_free_pages(Vault& vault) {
  // Held until the function returns, so no other holder of the lock can change the free list
  // between the statistics and the vacuum.
  auto db = vault.lock_db();
  auto worthwhile = read_sidecar_page_stats(db.conn());
  if (!worthwhile) return std::unexpected(std::move(worthwhile.error()));
  if (!*worthwhile) return false;
  if (auto r = incremental_vacuum_schema(db.conn(), "main"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return true;
}

}  // namespace lorvex::vault
