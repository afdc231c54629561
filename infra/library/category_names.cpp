// Category name rules. White space is Unicode White_Space, as in the comparison key.
#include "infra/library/category_names.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/ids.h"
#include "infra/library/categories.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

}  // namespace

// Holds the rules for category names and the two row operations built on them. Validation trims
// first, then tests for empty, too long and reserved, in that order. The lookup and the insert
// both go through category_name_key, so a row is found under any spelling with the same key.
std::expected<std::string, VaultError> validate_category_name(std::string_view name) {
  const std::string_view trimmed = helpers::trim_white_space(name);
  if (trimmed.empty()) {
    return std::unexpected(
        VaultError::invalid_operation("CATEGORY_NAME_EMPTY", "category name cannot be empty"));
  }
  // The limit counts characters, not bytes: 64 Chinese characters take 192 bytes and still pass.
  if (base::utf8_char_count(trimmed) > kCategoryNameMaxChars) {
    return std::unexpected(VaultError::invalid_operation(
        "CATEGORY_NAME_TOO_LONG",
        fmt::format("category name exceeds {} characters", kCategoryNameMaxChars)));
  }
  if (is_uncategorized_name(trimmed)) {
    return std::unexpected(VaultError::invalid_operation(
        "CATEGORY_NAME_RESERVED", "this name is reserved for uncategorised documents"));
  }
  return std::string(trimmed);
}

bool is_uncategorized_name(std::string_view name) {
  // The reserved names are turned into keys once and compared as keys, so " UNCATEGORIZED " is
  // reserved too.
  static const std::string kChinese = category_name_key("未分类");
  static const std::string kEnglish = category_name_key("Uncategorized");
  const std::string key = category_name_key(name);
  return key == kChinese || key == kEnglish;
}

std::expected<std::optional<std::string>, VaultError> find_category_by_name(
    sqlite::Connection& conn, std::string_view name) {
  auto r = conn.query_optional_text("SELECT id FROM document_category WHERE name_digest = ?1",
                                    category_name_key(name));
  if (!r) return std::unexpected(VaultError::database(std::move(r.error())));
  return std::move(*r);
}

// Neither validates the name nor looks for an existing key. Callers run find_category_by_name
// first, in the same write transaction, so that no other writer can add the key in between.
std::expected<std::string, VaultError> insert_category(sqlite::Connection& conn,
                                                       std::string_view name) {
  std::string id = "cat-" + common::new_uuid_v4();
  auto r = conn.execute(
      "INSERT INTO document_category(id, name, name_digest, created_at, updated_at) VALUES "
      "(?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%fZ','now'), strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
      id, name, category_name_key(name));
  if (!r) return std::unexpected(VaultError::database(std::move(r.error())));
  return id;
}

}  // namespace lorvex::library
