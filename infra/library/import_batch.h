// One import run of folders and files (both the import command and the task centre's re-import
// of a failed run): scan the roots (or take every source not parsed yet), parse the chosen
// sources through the batch parse, and keep the run's `import_task` row from "running" to its
// final status.
//
// The row: every row still "running" becomes "interrupted", then the run's row is created
// "running". When a row with the run's id already exists, the create fails; with
// `adopt_existing_row` (a re-import of that very task) the run still writes its counters and final
// status there, and the row keeps its roots, creation time and status until then; without it the
// taken row is never written. Bookkeeping writes that fail never change the result.
//
// Scan or source-list failures end the run: the row is finished "failed" with the error's code
// and text, and the error is returned. Every per-source problem is an outcome of the batch. A run
// with failed sources finishes "failed" (or "cancelled" when the flag stopped it) with
// "PARSE_FAILED" and the failure details.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/library/directory_scan.h"
#include "infra/library/parse_batch.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// One report of a run's progress: the stage ("scanning" or "parsing") with units done and in all.
// Parsing reports are made inside the store transaction: the callback must not use the vault.
using ImportStageProgress =
    std::function<void(std::string_view stage, std::uint64_t done, std::uint64_t total)>;

struct ImportBatchOptions {
  std::size_t workers = 1;   // parse threads (the caller resolves the configured count)
  std::string operation_id;  // the run's id and the id of its task row; never empty
  // Read before the scan, before each source check, each chunk and each store; never written.
  const std::atomic<bool>* cancel = nullptr;
  bool recursive = false;
  // Every source of the vault that is neither parsed nor ignored instead of the scan's sources;
  // sources already parsed are skipped.
  bool include_unparsed = false;
  bool auto_classify = false;  // only stored on the row; classifying is the caller's
  bool adopt_existing_row = false;
  ImportStageProgress progress;
};

struct ImportBatchResult {
  std::string operation_id;
  std::vector<ScanItem> scan_outcomes;
  BatchParseResult parse;
  bool cancelled = false;
};

// No roots without `include_unparsed` is INVALID_INPUT, and nothing is written.
std::expected<ImportBatchResult, vault::VaultError> import_source_batch(
    vault::Vault& vault, const std::vector<std::filesystem::path>& roots,
    const ImportBatchOptions& options);

}  // namespace lorvex::library
