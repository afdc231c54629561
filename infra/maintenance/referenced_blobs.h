// The blobs a vault still needs: a blob is referenced by any asset, any retained source original,
// any document cover, any chat attachment whose bytes moved to the blob store, and any chat
// document PDF. Compaction keeps exactly these, the blob check reads them, and a backup carries
// them.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault_error.h"

namespace lorvex::maintenance {

// The one statement that lists the referenced blob ids (each once).
const std::string& referenced_blob_sql();

// The referenced blob ids, on a connection the caller holds. A non-text value fails the query.
std::expected<std::vector<std::string>, vault::VaultError> referenced_blob_query(
    sqlite::Connection& conn);

}  // namespace lorvex::maintenance
