// Filing a document under a category by name, creating the category when no category has the
// same comparison key.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// The comparison key of a category name, the only way names are compared and the value of
// `name_digest`: every white space removed, full-width ASCII folded, lower-cased
// (`matching::normalize_name_key`).
std::string category_name_key(std::string_view name);

// True when the document exists (and now has the category); false, with nothing changed, when
// it does not. One immediate transaction; the document caches are invalidated afterwards.
std::expected<bool, vault::VaultError> set_document_category_by_name(
    vault::Vault& vault, std::string_view document_id, std::string_view category_name);

}  // namespace lorvex::library
