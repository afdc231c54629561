// How much disk a vault occupies, and which document versions could be pruned to save space.
//
// The measurement counts the database file, its write-ahead log and the files of the blob
// folder that are named like blobs; it takes no lock and turns every file-system failure into a
// zero contribution, so it never fails. The prune plan is a pure read on a connection the caller
// holds; the apply step computes it again on the connection it deletes with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "infra/sqlite/connection.h"
#include "infra/sqlite/statement.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::maintenance {

struct VersionPruneItem {
  std::string document_id;
  std::vector<std::string> version_ids;  // ascending version number
};

struct VersionPrunePlan {
  std::vector<VersionPruneItem> items;  // ascending document id
  std::uint64_t version_count = 0;
  std::uint64_t reclaimable_bytes = 0;  // text bytes plus blobs only these versions use
};

std::uint64_t measure_vault_storage(const vault::Vault& vault);
std::uint64_t measure_vault_storage(const std::filesystem::path& vault_path);

// A version is prunable when it is not 'parsed', not its document's newest or current stable
// version, and nothing (push task, edit draft, wiki binding, processing task, parse link,
// remotely mapped asset) names it.
std::expected<VersionPrunePlan, vault::VaultError> plan_version_prune(sqlite::Connection& conn);
// The same, holding the vault's connection mutex for the read.
std::expected<VersionPrunePlan, vault::VaultError> plan_version_prune(vault::Vault& vault);

// (version id, parent) rows of a prepared "SELECT id, parent_version_id ..." statement.
std::expected<std::vector<std::pair<std::string, std::optional<std::string>>>, vault::VaultError>
list_version_parents(sqlite::Statement& statement);

// Later pairs replace earlier ones with the same id.
std::unordered_map<std::string, std::optional<std::string>> version_parent_map(
    std::vector<std::pair<std::string, std::optional<std::string>>> parents);

}  // namespace lorvex::maintenance
