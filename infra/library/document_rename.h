// Renaming a library document. The new title (with the document's `updated_at`) and the
// outdating of its pushed work (push tasks in 'synced' become 'modified') commit in one
// immediate transaction: a failure of either leaves both as they were. After the commit the
// document caches are invalidated and the retrieval runner is woken, with the connection mutex
// released.
#pragma once

#include <expected>
#include <string_view>

#include "infra/library/sync_entry.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// Gives the document `title` as it is (the caller trims and refuses a blank one) and returns the
// renamed document's entry. "DOCUMENT_NOT_FOUND" for an id that names no document.
std::expected<DocumentSyncEntry, vault::VaultError> rename_document(vault::Vault& vault,
                                                                    std::string_view document_id,
                                                                    std::string_view title);

}  // namespace lorvex::library
