// Parsing a source that is already registered: its bytes come back from the blob store, go
// through the parse dispatch without any lock held, and the result is stored as a new version
// of the source's document. A rejected parse marks the document failed with the rejection's
// code.
#pragma once

#include <expected>
#include <string_view>

#include "infra/library/sync_entry.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// Refuses an ignored source ("SOURCE_IGNORED"), a source without a document
// ("SOURCE_NOT_FOUND") and a released original ("SOURCE_ORIGINAL_RELEASED") before anything is
// read or written. Takes the connection mutex itself.
std::expected<DocumentSyncEntry, vault::VaultError> parse_source(vault::Vault& vault,
                                                                 std::string_view source_id);

}  // namespace lorvex::library
