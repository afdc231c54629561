// One import run; see import_batch.h.
#include "infra/library/import_batch.h"

#include "infra/library/import_tasks.h"
#include "infra/library/source_operations.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

// The braces fill ImportCounts by position, so this order must match its fields: total, succeeded,
// failed, skipped. The casts are explicit because brace initialisation refuses narrowing
// conversions.
ImportCounts counts_of(const BatchParseResult& batch) {
  return {static_cast<std::int64_t>(batch.total), static_cast<std::int64_t>(batch.succeeded),
          static_cast<std::int64_t>(batch.failed), static_cast<std::int64_t>(batch.skipped)};
}

}  // namespace

std::expected<ImportBatchResult, VaultError> import_source_batch(
    vault::Vault& vault, const std::vector<std::filesystem::path>& roots,
    const ImportBatchOptions& options) {
  if (roots.empty() && !options.include_unparsed) {
    return std::unexpected(VaultError::invalid_operation("INVALID_INPUT", "INVALID_INPUT"));
  }
  // Calling an empty std::function throws, so a run without a progress callback is filtered out
  // here.
  const auto report = [&](std::string_view stage, std::uint64_t done, std::uint64_t total) {
    if (options.progress) options.progress(stage, done, total);
  };
  const auto cancelled = [&] {
    return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
  };

  ImportTask task;
  task.id = options.operation_id;
  for (const auto& root : roots) task.root_paths.push_back(root.string());
  task.recursive = options.recursive;
  task.auto_classify = options.auto_classify;
  task.status = "running";
  task.created_at = import_task_timestamp();
  task.updated_at = task.created_at;
  (void)interrupt_running_import_tasks(vault);
  // The interrupt step has to come first: it takes every "running" row, and would take this run's
  // own new row as well.
  const bool created = create_import_task(vault, task).has_value();
  // Adoption also applies when the create failed for a reason other than a taken id; the later
  // updates then simply go to that id.
  const bool writes_row = created || options.adopt_existing_row;
  const auto finish = [&](std::string_view status, const ImportCounts& counts,
                          const std::optional<std::string>& code,
                          const std::optional<std::string>& details) {
    if (writes_row) {
      (void)finish_import_task(vault, options.operation_id, status, counts, code, details);
    }
  };
  const auto fail = [&](const VaultError& error) {
    finish("failed", {}, vault::vault_error_code_text(error), vault::fmt_vault_error(error));
    return std::unexpected(error);
  };

  ImportBatchResult result;
  result.operation_id = options.operation_id;
  // Both flags are set by hand because this early return skips the copy from parse.cancelled
  // further down.
  if (cancelled()) {
    finish("cancelled", {}, std::nullopt, std::nullopt);
    result.cancelled = true;
    result.parse.cancelled = true;
    return result;
  }

  report("scanning", 0, roots.size());
  if (!roots.empty()) {
    auto items = scan_directories(vault, roots, options.recursive);
    if (!items) return fail(items.error());
    result.scan_outcomes = std::move(*items);
  }
  report("scanning", roots.size(), roots.size());

  std::vector<std::string> chosen;
  // Listed after the scan, so files it has just registered are included: with a.md parsed earlier
  // and b.md new, only b.md is chosen.
  if (options.include_unparsed) {
    auto unparsed = list_unparsed_sources(vault);
    if (!unparsed) return fail(unparsed.error());
    chosen = std::move(*unparsed);
  } else {
    for (const auto& item : result.scan_outcomes) {
      // Items without a source id stay in scan_outcomes but are not parsed, so the outcomes can
      // outnumber the parse total.
      if (item.source_id) chosen.push_back(*item.source_id);
    }
  }
  if (writes_row) {
    (void)update_import_task_counts(vault, options.operation_id,
                                    {static_cast<std::int64_t>(chosen.size()), 0, 0, 0});
  }

  // An empty choice leaves result.parse at its defaults and still reaches the final status below.
  if (!chosen.empty()) {
    ParseBatchOptions parse;
    parse.skip_parsed = options.include_unparsed;
    parse.workers = options.workers;
    parse.cancel = options.cancel;
    // Without this guard the batch would be handed the id of a row that belongs to another run.
    if (writes_row) parse.task_id = options.operation_id;
    parse.progress = [&](std::size_t done, std::size_t total) { report("parsing", done, total); };
    auto parsed = parse_source_batch(vault, chosen, parse);
    // The batch settles every source itself; a vault it cannot use at all fails the run.
    if (!parsed) return fail(parsed.error());
    result.parse = std::move(*parsed);
  }
  result.cancelled = result.parse.cancelled;

  const BatchParseResult& batch = result.parse;
  std::optional<std::string> code;
  std::optional<std::string> details;
  if (batch.failed > 0) {
    code = "PARSE_FAILED";
    // Building the details may throw; dropping them keeps the code and still lets finish() close
    // the row.
    try {
      details = import_failure_details_json(batch);
    } catch (...) {
      details.reset();
    }
  }
  // Cancellation outranks failure for the status only: a cancelled batch with 2 failed sources
  // ends "cancelled" but keeps code and details.
  finish(batch.cancelled ? "cancelled" : (batch.failed > 0 ? "failed" : "succeeded"),
         counts_of(batch), code, details);
  return result;
}

}  // namespace lorvex::library
