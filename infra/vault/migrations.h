// The vault schema's history: 59 numbered migration scripts built into the program, each
// guarded by a checksum recorded in `schema_migration` when it was applied.
//
// Invariants:
// - A script, once released, never changes: the checksum recorded for an applied script must
//   match the script (over its LF form, or its CR LF form for vaults written by a build whose
//   scripts had Windows line ends); a mismatch stops the run before anything else is applied.
// - Each script and its `schema_migration` row commit together in one transaction, so a run
//   that stops leaves the vault at the last whole script, and the next run resumes there.
// - Versions are looked up one by one: a missing row makes that one script run again, and rows
//   of versions this build does not know (from a newer build) are left alone.
// - Foreign keys are off for the run (rebuilds of referenced tables copy, drop and rename), and
//   on again afterwards whatever the outcome.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault_error.h"

namespace lorvex::vault {

struct MigrationScript {
  int version;
  std::string_view sql;  // UTF-8, LF line ends, statements separated by semicolons
};

inline constexpr int kSchemaVersion = 60;

// The built-in scripts, versions 1 to kSchemaVersion in ascending order.
std::span<const MigrationScript> migration_scripts();

// Every CR LF pair becomes LF; a lone CR stays.
std::string crlf_to_lf(std::string_view text);

// blake3_hex of crlf_to_lf(script): 64 lower-case hexadecimal digits.
std::string migration_checksum(std::string_view script);

// Applies the pending built-in scripts. Called outside any transaction on a connection opened by
// apply_connection_pragmas. A recorded checksum that matches neither form of its script stops
// the run with the Database error whose inner error is the invalid-query kind.
std::expected<void, VaultError> run_migrations(sqlite::Connection& conn);
inline std::expected<void, VaultError> run_vault_migrations(sqlite::Connection& conn) {
  return run_migrations(conn);
}

// As run_migrations over a caller's list of scripts (ascending versions). The program always
// uses the built-in list; tests use a prefix of it to build vaults of an older schema, or an
// altered script to prove that a changed script is refused.
std::expected<void, VaultError> run_migration_list(sqlite::Connection& conn,
                                                   std::span<const MigrationScript> scripts);

}  // namespace lorvex::vault
