// `source list`, `source retry` and `source ignore`: print every source with its first location,
// format, state and content fingerprint; clear a source's ignore mark and parse it again; mark a
// source as ignored. Each receives the arguments after its command words, the vault path first,
// and returns the exit code. Usage errors are reported before the vault is opened.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::cli::commands {

int source_list(std::span<const std::string> arguments);
int source_retry(std::span<const std::string> arguments);
int source_ignore(std::span<const std::string> arguments);

// Marks the source ignored (an already ignored source keeps its first mark and counts as
// success); "SOURCE_NOT_FOUND" for an id that names no source.
std::expected<void, vault::VaultError> ignore_source(vault::Vault& vault,
                                                     std::string_view source_id);

// The width of the path column for a terminal `columns` wide: columns - 80 within 20 to 42.
std::size_t source_path_width(std::size_t columns);

}  // namespace lorvex::cli::commands
