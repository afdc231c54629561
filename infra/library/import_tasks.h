// The persistent record of one import run (table `import_task`): created 'running' when a run
// starts, its counters updated while it runs, closed with a final status. A row still 'running'
// when the next run starts belongs to a run whose process ended early (Ctrl+C, a crash, a kill)
// and becomes 'interrupted'; the vault's lock keeps two runs of one vault from overlapping, so
// such a row is never a live run of another process.
//
// Every operation takes the vault's connection lock; the writes other than the interruption use
// one immediate transaction each, so a row is never left half-updated.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/library/parse_batch.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

struct ImportTask {
  std::string id;
  std::vector<std::string> root_paths;  // stored as a compact JSON array of strings
  bool recursive = false;
  bool auto_classify = false;
  std::string status;
  std::int64_t total_files = 0;
  std::int64_t succeeded_files = 0;
  std::int64_t failed_files = 0;
  std::int64_t skipped_files = 0;
  std::optional<std::string> error_code;
  std::optional<std::string> error_details;
  std::string created_at;
  std::string updated_at;
};

struct ImportCounts {
  std::int64_t total = 0;
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
};

// Every 'running' row becomes 'interrupted'; returns the number of rows changed. Before that, a
// source that such a row records as the only one being read is marked failed (see
// import_in_flight.h), in the same transaction.
std::expected<std::int64_t, vault::VaultError> interrupt_running_import_tasks(vault::Vault& vault);
std::expected<void, vault::VaultError> create_import_task(vault::Vault& vault,
                                                          const ImportTask& task);
std::expected<void, vault::VaultError> update_import_task_counts(vault::Vault& vault,
                                                                 std::string_view task_id,
                                                                 const ImportCounts& counts);
std::expected<void, vault::VaultError> finish_import_task(
    vault::Vault& vault, std::string_view task_id, std::string_view status,
    const ImportCounts& counts, const std::optional<std::string>& error_code,
    const std::optional<std::string>& error_details);
// The row with this id, or nothing.
std::expected<std::optional<ImportTask>, vault::VaultError> get_import_task(
    vault::Vault& vault, std::string_view task_id);
// Every row, newest first.
std::expected<std::vector<ImportTask>, vault::VaultError> list_import_tasks(vault::Vault& vault);

// The "PARSE_FAILED" details of a batch: a compact JSON array with one object per failed outcome
// (keys "source_id", "code", "detail" - the message text or null), in outcome order.
std::string import_failure_details_json(const BatchParseResult& batch);

// The current UTC time as RFC 3339 with a "+00:00" offset and 0, 3, 6 or 9 fractional digits.
std::string import_task_timestamp();

}  // namespace lorvex::library
