// Rolling a document back to an older version. Versions are immutable, so nothing is deleted or
// rewritten: the target's text, quality record and assets are copied into a new
// "human_reviewed" version on top of the history, with the target as its parent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// (new version id, new version number). "VERSION_NOT_FOUND" for a target that is not a version
// of the document; "ROLLBACK_TARGET_IS_HEAD" when the target is already the newest version. A
// target whose text or asset bytes cannot be read back fails before anything is written. Takes
// `blob_lock` and the connection mutex itself.
std::expected<std::pair<std::string, std::int64_t>, vault::VaultError> rollback_document_version(
    vault::Vault& vault, std::string_view document_id, std::string_view target_version_id);

}  // namespace lorvex::library
