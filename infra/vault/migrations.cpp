// Applying the schema migration scripts, each in its own transaction with its checksum row.
//
// The run switches foreign keys off first (several scripts rebuild referenced tables by copy,
// drop and rename) and on again at the end on every path. Whether `schema_migration` exists is
// asked once at the start: on a new file every script is applied without look-ups, also after
// script 1 has created the table.
#include "infra/vault/migrations.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <zlib.h>

#include <string>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "core/base/utf8.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::vault {

namespace {

std::string blake3_hex(std::string_view bytes) {
  auto d = base::blake3(bytes);
  return base::to_hex(d);
}

// Inflates a deflate stream with its zlib wrapper (window_bits 15, what the library's writer
// produces) or without one (window_bits -15); nothing when the stream is broken or incomplete.
std::optional<std::string> inflate_stream(const unsigned char* data, std::size_t size,
                                          int window_bits) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
  std::string out;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  int rc = Z_OK;
  char buf[65536];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      rc = Z_DATA_ERROR;  // input ended before the stream did
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// SQL function decode_stored_text(blob): the text of a stored version body (a tag byte, then
// the UTF-8 text as is (0) or a deflate stream of it (1)); NULL when the bytes are not a valid
// stored text, so a damaged body never stops a migration. The document-kind back-fills need it,
// since plain SQL cannot inflate.
void decode_stored_text_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  if (p == nullptr || n < 1) {
    sqlite3_result_null(ctx);
    return;
  }
  std::optional<std::string> text;
  if (p[0] == 0) {
    text.emplace(reinterpret_cast<const char*>(p + 1), static_cast<std::size_t>(n - 1));
  } else if (p[0] == 1) {
    text = inflate_stream(p + 1, static_cast<std::size_t>(n - 1), 15);
    if (!text) text = inflate_stream(p + 1, static_cast<std::size_t>(n - 1), -15);
  }
  if (!text || !base::is_valid_utf8(*text)) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_text64(ctx, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Whether the script is already applied, judged by its recorded checksum.
std::expected<bool, VaultError> is_applied(sqlite::Connection& conn, const MigrationScript& script,
                                           const std::string& lf_form,
                                           const std::string& checksum) {
  auto recorded = conn.query_optional_text("SELECT checksum FROM schema_migration WHERE version=?1",
                                           script.version);
  if (!recorded) return std::unexpected(db_error(std::move(recorded.error())));
  if (!*recorded) return false;
  const std::string& stored = **recorded;
  if (stored == checksum) return true;
  if (lf_form.find('\n') != std::string::npos) {
    // Accept the checksum of the same script with CR LF line ends; the row is left as it is.
    std::string crlf;
    crlf.reserve(lf_form.size() + lf_form.size() / 16);
    for (char c : lf_form) {
      if (c == '\n') crlf.push_back('\r');
      crlf.push_back(c);
    }
    if (stored == blake3_hex(crlf)) return true;
  }
  return std::unexpected(db_error(sqlite::Error::invalid_query(
      fmt::format("checksum mismatch for schema migration {}: recorded {}, expected {}",
                  script.version, stored, checksum))));
}

// Applies the script and records its row, in one deferred transaction.
std::expected<void, VaultError> apply_script(sqlite::Connection& conn,
                                             const MigrationScript& script,
                                             const std::string& checksum) {
  auto tx = sqlite::Transaction::begin(conn, sqlite::TransactionMode::Deferred);
  if (!tx) return std::unexpected(db_error(std::move(tx.error())));
  if (auto r = conn.exec(script.sql); !r) return std::unexpected(db_error(std::move(r.error())));
  if (auto r = conn.execute("INSERT INTO schema_migration(version,checksum,applied_at) "
                            "VALUES (?1,?2,strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
                            script.version, checksum);
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

std::expected<void, VaultError> apply_pending(sqlite::Connection& conn,
                                              std::span<const MigrationScript> scripts) {
  if (int rc = sqlite3_create_function_v2(conn.raw(), "decode_stored_text", 1,
                                          SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                          &decode_stored_text_sql, nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    return std::unexpected(db_error(conn.last_error(rc)));
  }
  auto existed = conn.query_int64(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_migration')");
  if (!existed) return std::unexpected(db_error(std::move(existed.error())));
  for (const MigrationScript& script : scripts) {
    const std::string lf_form = crlf_to_lf(script.sql);
    const std::string checksum = blake3_hex(lf_form);
    if (*existed != 0) {
      auto applied = is_applied(conn, script, lf_form, checksum);
      if (!applied) return std::unexpected(std::move(applied.error()));
      if (*applied) continue;
    }
    if (auto r = apply_script(conn, script, checksum); !r) return r;
  }
  return {};
}

}  // namespace

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string migration_checksum(std::string_view script) { return blake3_hex(crlf_to_lf(script)); }

std::expected<void, VaultError> run_migration_list(sqlite::Connection& conn,
                                                   std::span<const MigrationScript> scripts) {
  if (auto r = conn.exec("PRAGMA foreign_keys=OFF;"); !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  auto result = apply_pending(conn, scripts);
  (void)conn.exec("PRAGMA foreign_keys=ON;");  // a failure here is ignored
  return result;
}

std::expected<void, VaultError> run_migrations(sqlite::Connection& conn) {
  return run_migration_list(conn, migration_scripts());
}

}  // namespace lorvex::vault
