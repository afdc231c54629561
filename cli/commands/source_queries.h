// Read-only queries over sources that the source and document commands share: sources with
// their state for the source list, the sources still waiting to be parsed, and turning a text
// that may be a document id or a source id into a document id. Each holds the vault's connection
// lock for its statements only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::cli::commands {

struct SourceStatusRow {
  std::string id;
  std::string source_hash;
  std::string media_type;
  std::vector<std::string> paths;  // primary location first, then by location id
  std::string content_status;      // of the first linked document; empty when none
  bool parsed = false;
  bool ignored = false;
};

// Every source in discovery order (then id).
std::expected<std::vector<SourceStatusRow>, vault::VaultError> list_sources_with_status(
    vault::Vault& vault);

// The document whose id is `id`, or a document linked to the source `id`; nothing when none.
std::expected<std::optional<std::string>, vault::VaultError> resolve_local_documents(
    vault::Vault& vault, std::string_view id);

}  // namespace lorvex::cli::commands
