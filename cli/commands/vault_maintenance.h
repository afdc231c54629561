// Storage maintenance of an existing vault: `vault compact`, `vault release-originals [--apply]`
// and `vault prune-versions [--apply]`.
//
// The two destructive commands report first and change nothing unless --apply is given. Each
// change is one "BEGIN IMMEDIATE" transaction: a failure before its commit leaves the vault as it
// was (the immutability triggers that pruning lifts are restored by the rollback too). Blob files
// are removed only after the commit, and only when no row references them any more.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "infra/vault/vault_error.h"

namespace lorvex::cli::commands {

// For every surviving version whose nearest surviving ancestor differs from its stored parent:
// (version id, new parent or none). Doomed parents are skipped by following the map; a parent
// missing from the map ends the walk with no parent; a cycle ends it too.
std::unordered_map<std::string, std::optional<std::string>> relinked_parents(
    const std::unordered_map<std::string, std::optional<std::string>>& parents,
    const std::unordered_set<std::string>& doomed);

// The arguments after the command words (the vault path first).
int vault_compact(std::span<const std::string> arguments);
int vault_release_originals(std::span<const std::string> arguments);
int vault_prune_versions(std::span<const std::string> arguments);

}  // namespace lorvex::cli::commands
