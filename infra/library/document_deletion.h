// Deleting a document with everything that hangs on it: versions and their assets, chunks and
// parse links, source links (and the sources no other document uses), wiki bindings and their
// asset mappings, push and processing tasks, the cover, the retrieval sidecar's rows and the
// blob files nothing references any more.
//
// The relational part is one immediate transaction under the connection mutex; it lifts the
// immutability triggers of versions and sources and re-creates them before it commits (schema
// changes are transactional, so a rollback restores them too, and no other connection ever sees
// the tables unguarded). Blob files are removed only after the commit, and only those that no
// remaining row references.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// Work that must stand or fall with a deletion: `before` runs first inside its transaction (its
// failure rolls back and is returned, nothing deleted); `after` runs once the rows are gone,
// before the commit.
struct DeletionHooks {
  std::function<std::expected<void, vault::VaultError>(sqlite::Connection&)> before;
  std::function<std::expected<void, vault::VaultError>(sqlite::Connection&)> after;
};

// True when the document existed and is gone; false (nothing changed) for an unknown id.
std::expected<bool, vault::VaultError> delete_document(vault::Vault& vault,
                                                       std::string_view document_id,
                                                       const DeletionHooks& hooks = {});

// Deletes the document's rows of the retrieval sidecar, when it is attached as "rag".
std::expected<void, vault::VaultError> delete_document_rag_rows(vault::Vault& vault,
                                                                std::string_view document_id);

}  // namespace lorvex::library
