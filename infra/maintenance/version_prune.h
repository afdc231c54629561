// Deleting superseded document versions that a prune plan lists (see storage.h for the plan).
//
// The apply keeps only the requested ids that are candidates of a first plan, measures the
// storage, then - holding the connection from a second plan to the commit - deletes those that
// are still candidates, in one "BEGIN IMMEDIATE" transaction: the two immutability triggers are
// dropped and re-created inside it, surviving versions are re-linked to their nearest surviving
// ancestor, and each doomed version goes with its chunks and assets. A failure before the commit
// leaves the vault exactly as it was, triggers included. After the commit the caches are dropped
// and the vault is compacted; a compaction failure is reported, the deletion stays.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "infra/maintenance/compaction.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::maintenance {

struct VersionPruneResult {
  std::uint64_t versions_removed = 0;
  // With nothing to delete: bytes before = bytes after = the measurement, no compaction ran.
  CompactionReport compact;
};

std::expected<VersionPruneResult, vault::VaultError> apply_version_prune(
    vault::Vault& vault, std::span<const std::string> requested_version_ids);

// For every surviving version whose nearest surviving ancestor differs from its stored parent:
// (version id, new parent or none). Doomed parents are skipped by following the map; a parent
// missing from the map ends the walk with no parent; a cycle ends it too.
std::unordered_map<std::string, std::optional<std::string>> relinked_parents(
    const std::unordered_map<std::string, std::optional<std::string>>& parents,
    const std::unordered_set<std::string>& doomed);

}  // namespace lorvex::maintenance
