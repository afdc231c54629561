// Category names as documents are filed under them: the validation of a name typed by a user
// or a model, the reserved names that mean "no category", and the lookup and creation of a
// category row by the name's comparison key (see category_name_key in categories.h).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

inline constexpr std::size_t kCategoryNameMaxChars = 64;

// The name trimmed of white space, or "CATEGORY_NAME_EMPTY", "CATEGORY_NAME_TOO_LONG" (more than
// 64 characters) or "CATEGORY_NAME_RESERVED".
std::expected<std::string, vault::VaultError> validate_category_name(std::string_view name);

// True when the name's comparison key is that of "未分类" or "Uncategorized".
bool is_uncategorized_name(std::string_view name);

std::expected<std::optional<std::string>, vault::VaultError> find_category_by_name(
    sqlite::Connection& conn, std::string_view name);

// Inserts a category ("cat-" + UUID) and returns its id.
std::expected<std::string, vault::VaultError> insert_category(sqlite::Connection& conn,
                                                              std::string_view name);

}  // namespace lorvex::library
