// The tables the indexer extracted from the documents of a knowledge scope: one record per table
// of the newest version of each draft or parsed document whose indexing job succeeded, with the
// document's title and the decoded profile, never the table rows.
//
// Invariants: the vault connection is held from attaching the sidecar until the last row is read;
// profiles are decoded after it is released. The first failure fails the whole call (no partial
// list).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::rag {

struct ScopeTable {
  std::string id;
  std::string document_id;
  std::string version_id;
  std::int64_t start_byte = 0;
  std::int64_t end_byte = 0;
  std::optional<std::string> heading_path;
  std::string name;
  std::optional<std::string> caption;
  std::string columns;  // the columns JSON as stored
  std::string profile;  // the profile JSON, decoded from its stored form
  std::int64_t row_count = 0;
  std::int64_t summary_row_count = 0;
  std::string title;  // the document's title
};

// The scope's tables ordered by document id, then by their position in the document; an empty
// category list means every category.
std::expected<std::vector<ScopeTable>, vault::VaultError> load_scope_tables(
    vault::Vault& vault, std::span<const std::string> category_ids);

}  // namespace lorvex::rag
