// The retrieval index's own database, `rag.db`, attached to the vault's single connection as the
// schema "rag": where it lies, how it is created, checked, moved out of an older layout, cleaned
// of rows whose document or version is gone, and compacted.
//
// Invariants:
// - The sidecar holds nothing that cannot be rebuilt from the vault. When it cannot be attached,
//   its metadata cannot be read, or it names another vault or layout, its three files are
//   deleted and it is created empty; the runner fills it again. Never the other way round: no
//   path here writes the vault's own tables except to empty the legacy index tables after their
//   rows were copied into the sidecar.
// - Every statement on the index names the schema ("rag.rag_chunk"): the vault database keeps
//   empty legacy tables under the same names.
// - `Vault::rag_attached` is written only here, only while the connection mutex is held, and
//   never cleared while the vault stays open, except when a damaged sidecar could not be
//   recreated (then the next caller attaches from the beginning). After the first success an attach
//   costs one lock and one flag test.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::rag {

// The vault connection, locked for as long as this value lives.
using LockedConnection = vault::Vault::LockedDb;

inline constexpr int kSidecarSchemaVersion = 1;
inline constexpr std::string_view kSidecarMismatch = "sidecar belongs to another vault or layout";
inline constexpr std::string_view kSidecarPathNotUtf8 = "sidecar path is not valid UTF-8";

// The sidecar file of the vault database at `vault_path`: with an app home, "cache/<key>/rag.db"
// below it, the key being the first 16 hex digits of the BLAKE3 digest of the vault file's
// canonical path (the path as given when it cannot be canonicalised); without one,
// "<vault path>.rag/rag.db". The result is absolute.
std::filesystem::path sidecar_path_for(const std::filesystem::path& vault_path,
                                       const std::optional<std::filesystem::path>& app_home);
// The same with the current app home (`app_home_dir`).
std::filesystem::path sidecar_path(const std::filesystem::path& vault_path);

// Locks the vault connection and, on the first call after the vault was opened, attaches,
// checks, migrates and cleans the sidecar. On success the caller runs its statements on the
// returned connection and releases the lock by dropping it; on failure the lock is released and
// "rag" is detached, so the next call starts again.
std::expected<LockedConnection, vault::VaultError> attach_rag_sidecar(vault::Vault& vault);

// Reads the whole sidecar once ("PRAGMA rag.quick_check"); when it is damaged, deletes it and
// creates it again empty under the same lock (its content is rebuilt from the vault by the
// runner). True when it was rebuilt. A rebuild that fails leaves "rag" detached and the attached
// flag cleared, so the next attach starts from the beginning.
std::expected<bool, vault::VaultError> rebuild_sidecar_if_damaged(vault::Vault& vault);

// Creates the schema in an empty sidecar, or checks an existing one's layout version and vault
// id (the integrity error kSidecarMismatch otherwise). Runs on a connection with "rag" attached.
std::expected<void, vault::VaultError> ensure_sidecar_schema(sqlite::Connection& conn,
                                                             std::string_view vault_id);

// Whether the main database is worth compacting: incremental auto-vacuum, at least 64 MiB and at
// least a fifth of its pages free.
std::expected<bool, vault::VaultError> compaction_due(sqlite::Connection& conn);
// Incremental vacuum of the whole free list, then a truncating checkpoint, on "main" or "rag".
std::expected<void, vault::VaultError> compact_schema(sqlite::Connection& conn,
                                                      std::string_view schema);

}  // namespace lorvex::rag
