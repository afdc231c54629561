// The scan stage of `source import`: the given files and folders are walked and every file of a
// supported type is registered as a source, with one outcome per file met.
//
// Refusals of the whole scan are invalid-operation errors: "VAULT_PARENT_MISSING", a root that
// is a symbolic link ("SCAN_LINK_BLOCKED"), a root equal to, inside or above the folder that
// holds the vault ("SCAN_PROTECTED_DIRECTORY"), a root that is neither a file nor a folder
// ("SCAN_PROTECTED_DIRECTORY"). Everything else that goes wrong with one file is that file's
// outcome; registering the same content twice gives the same source, so running a scan again
// never duplicates anything.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infra/library/parse_batch.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::cli::commands {

// The batch parse and its records belong to the document library.
using library::BatchParseResult;
using library::ParseOutcome;
using library::SourceFailure;
using library::SourceFailureKind;

struct ScanOutcome {
  std::string path;  // display text of the file's path
  std::optional<std::string> source_id;
  std::optional<std::string> document_id;
  std::optional<SourceFailure> failure;
  bool unsupported = false;  // skipped: not a document type
};

std::expected<std::vector<ScanOutcome>, vault::VaultError> scan_import_paths(
    vault::Vault& vault, std::span<const std::string> paths, bool recursive);

}  // namespace lorvex::cli::commands
