// The local document categories of a vault as both programs' category commands use them: create,
// find, list with document counts, assign, remove, rename (which turns into a merge when the new
// name is taken) and merge.
//
// A category's name is compared only through its key (`category_name_key`: white space removed,
// full-width ASCII folded, lower-cased), stored in `name_digest`. Every write runs in one "BEGIN
// IMMEDIATE" transaction under the vault's connection lock and is rolled back whole on any failure;
// after a commit the document caches are dropped, since the document list carries category names.
// Refusals are InvalidOperation errors with the upper-case CATEGORY_* codes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

struct CategoryRecord {
  std::string id;
  std::string name;
  std::int64_t document_count = 0;
};

std::expected<CategoryRecord, vault::VaultError> create_category(vault::Vault& vault,
                                                                 std::string_view name);
// The category whose key equals the trimmed name's key, or nothing.
std::expected<std::optional<CategoryRecord>, vault::VaultError> find_category(
    vault::Vault& vault, std::string_view name);
// By name key in byte order, ties by the name's bytes.
std::expected<std::vector<CategoryRecord>, vault::VaultError> list_categories_with_counts(
    vault::Vault& vault);
std::expected<std::int64_t, vault::VaultError> count_uncategorized_documents(vault::Vault& vault);
// Sets (or, without a category, clears) the category of each listed document; returns the
// number of rows changed.
std::expected<std::int64_t, vault::VaultError> assign_category(
    vault::Vault& vault, const std::optional<std::string>& category_id,
    std::span<const std::string> document_ids);
// Deletes the category; its documents become uncategorized. Returns how many they were.
std::expected<std::int64_t, vault::VaultError> remove_category(vault::Vault& vault,
                                                               std::string_view category_id);

struct RenameOutcome {
  bool merged = false;
  std::int64_t moved = 0;  // documents moved, when merged
};
std::expected<RenameOutcome, vault::VaultError> rename_category(vault::Vault& vault,
                                                                std::string_view category_id,
                                                                std::string_view new_name);
// Files every document without a category under the category of the validated name (created
// when no category has its key), in one transaction; returns the number of documents moved.
std::expected<std::int64_t, vault::VaultError> assign_uncategorized_documents(
    vault::Vault& vault, std::string_view validated_name);

// The names a classifier offers a model: the vault's categories in list order (none when they
// cannot be read), then `extra`; each with its white-space runs collapsed to one blank, kept when
// it has 1 to 60 characters and no earlier name has its key; at most 100.
inline constexpr std::size_t kMaxCandidateNames = 100;
inline constexpr std::size_t kMaxCandidateNameChars = 60;
std::vector<std::string> candidate_category_names(vault::Vault& vault,
                                                  std::span<const std::string> extra);
// A name's white-space runs (Unicode) collapsed to one blank, the ends trimmed.
std::string collapse_name_white_space(std::string_view name);

// Moves every document of `source_id` to `target_id` and deletes the source; returns the count.
std::expected<std::int64_t, vault::VaultError> merge_categories(vault::Vault& vault,
                                                                std::string_view source_id,
                                                                std::string_view target_id);

}  // namespace lorvex::library
