// The entrance to a vault's database file: the connection settings every vault connection
// carries, the integrity check, and the open order that puts them together with the schema
// migrations (see migrations.h).
//
// Open order: connection settings, then the integrity check on the file as found, then the
// pending migrations only when the check passed. A database that is not healthy is never
// migrated: migrating it could bury the damage under new rows.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::vault {

// The text of the integrity error an open reports for an unhealthy database.
inline constexpr std::string_view kIntegrityCheckFailed = "sqlite database integrity check failed";

// Opens (creating when missing) the database at `path`, read-write, URI names accepted, without
// SQLite's own mutex, and applies the vault connection settings: incremental auto-vacuum when
// the file is new (missing or 0 bytes), then foreign keys on, in-memory temp store, secure
// delete, write-ahead logging, synchronous NORMAL, 5 s busy timeout, 64 MiB cache, 256 MiB
// memory map. On failure no connection stays open.
std::expected<sqlite::Connection, VaultError> apply_connection_pragmas(
    const std::filesystem::path& path);

// Healthy exactly when "PRAGMA integrity_check" answers "ok" and no foreign key points at a
// missing row. An unhealthy database is an answer (false), not an error; only a query that
// cannot run is an error. Nothing is repaired.
std::expected<bool, VaultError> check_vault_integrity(sqlite::Connection& conn);

// The open order of a vault database: apply_connection_pragmas, check_vault_integrity (an
// unhealthy database is the Integrity error kIntegrityCheckFailed), then run_migrations. The
// lock file, the vault metadata row and the repairs are the vault handle's business.
std::expected<sqlite::Connection, VaultError> open_vault_connection(
    const std::filesystem::path& path);

// The text of the integrity error for a file that is no vault database at all.
inline constexpr std::string_view kNotAVault = "not a vault database";

// Refuses, without writing anything to disk, a file that cannot be a vault: one shorter than an
// SQLite header or without its magic (an empty file included), and a database in rollback-journal
// mode - a vault is always in write-ahead-log mode - that has no `vault_meta` table (read through
// an immutable read-only connection). Integrity error kNotAVault; an unreadable file is the I/O
// error.
std::expected<void, VaultError> check_vault_file(const std::filesystem::path& path);

// Whether the connected database has the `vault_meta` table.
std::expected<bool, VaultError> has_vault_meta_table(sqlite::Connection& conn);

// Writes the one `vault_meta` row of a new vault: the id, format version 1 and the current UTC
// time as creation and update time.
std::expected<void, VaultError> insert_vault_meta(sqlite::Connection& conn,
                                                  std::string_view vault_id);

// The format version in the open vault's `vault_meta` row.
std::expected<std::int64_t, VaultError> read_format_version(Vault& vault);

// The vault id in the `vault_meta` row of the database file at `path`, read through one
// connection with the vault connection settings that is closed again before returning: no lock
// file, no migrations. None when the file cannot be opened or holds no id.
std::optional<std::string> read_vault_id_of_file(const std::filesystem::path& path);

}  // namespace lorvex::vault
