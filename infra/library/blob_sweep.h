// Releasing the originals of parsed sources and sweeping blob files no row references any more.
//
// A blob is referenced while an asset, a retained source, a document cover, a chat attachment
// whose bytes moved to the store, or a chat document PDF names it. The sweep holds the vault's
// `blob_lock` exclusively (as compaction does) while it checks and removes, so a writer that has
// just referenced an existing blob again (holding the lock shared until its commit) can never
// lose it to the sweep.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// Clears `original_retained` of the document's parsed, non-image, retained sources on a
// connection the caller holds inside its write transaction; returns their blob ids.
std::expected<std::vector<std::string>, vault::VaultError> release_source_originals(
    sqlite::Connection& conn, std::string_view document_id);

// Removes the blob of every candidate that no row references. Takes `blob_lock` and the
// connection mutex itself; the caller holds neither. Never fails: a failed check keeps the blob.
void release_unreferenced_blobs(vault::Vault& vault, const std::vector<std::string>& candidates);

// (blob_hash, original_retained) of a source; "Query returned no rows" for an unknown id.
std::expected<std::pair<std::string, bool>, vault::VaultError> read_source_blob(
    sqlite::Connection& conn, std::string_view source_id);

// The reference check of one blob id: true while any row names it.
std::expected<bool, vault::VaultError> blob_is_referenced(sqlite::Connection& conn,
                                                          std::string_view blob_id);

}  // namespace lorvex::library
