// Storage maintenance of an existing vault: `vault compact`, `vault release-originals [--apply]`
// and `vault prune-versions [--apply]`.
//
// The two destructive commands report first and change nothing unless --apply is given. Each
// change is one immediate write transaction in the maintenance service: a failure before its
// commit leaves the vault as it was (the immutability triggers that pruning lifts are restored by
// the rollback too). Blob files are removed only after the commit, and only when no row
// references them any more.
#pragma once

#include <span>
#include <string>

namespace lorvex::cli::commands {

// The arguments after the command words (the vault path first).
int vault_compact(std::span<const std::string> arguments);
int vault_release_originals(std::span<const std::string> arguments);
int vault_prune_versions(std::span<const std::string> arguments);

}  // namespace lorvex::cli::commands
