// The scan, parse and import commands: docs_scan, docs_parse, docs_parse_sources,
// docs_parse_all and docs_import, with the worker-count rule they share and the seam through
// which the classification family classifies what an import parsed.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"

namespace lorvex::gui {

// The parse worker count: the given count; else `process.jobs` of the configuration when set
// (an unreadable configuration counts as unset); else the processor count, at most 256 (4 when
// the system reports none). A count outside 1..256 is INVALID_INPUT.
std::expected<std::size_t, CommandError> resolve_parse_jobs(std::optional<std::int64_t> jobs);

// Classifies documents for an import with `autoClassify` (overwrite false): the result record,
// or the error whose code the import reports. Until the classification family installs its
// own, the answer is the COMMAND_NOT_BUILT record of "docs_classify".
using ImportClassifier = std::function<std::expected<nlohmann::json, CommandError>(
    const AppState& state, const std::vector<std::string>& document_ids,
    const std::optional<std::string>& confirmation_id)>;
void install_import_classifier(ImportClassifier classifier);

// One import run as docs_import makes it, and as the task centre re-imports a failed run.
struct ImportRequest {
  std::vector<std::string> paths;
  bool recursive = false;
  bool resume = false;  // every source not parsed yet, not only the scanned ones
  bool autoClassify = false;
  std::optional<std::string> confirmationId;
  std::optional<std::string> operationId;  // none: a new "import_" id
  std::optional<std::int64_t> jobs;
  bool emit_progress = true;  // lorvex://import-progress events, when there is an operation id
  // The row under `operationId` is this run's own (a re-import of that task): written even
  // though it existed before.
  bool adopt_existing_row = false;
};

// Runs the import: the cancellation flag is registered in the running imports under the task id
// for the whole run; classification follows when asked. Answers the docs_import record
// (scan_outcomes, parse_result, classify_result, classify_error, task_id, cancelled).
std::expected<nlohmann::json, CommandError> run_import(const AppState& state, vault::Vault& vault,
                                                       const ImportRequest& request);

// The task centre's re-import of a failed import task: its roots scanned again and every source
// not parsed yet parsed, under the task's own id (whose row takes the run's result), with no
// progress events; classified afterwards (without a confirmation) when the task asked for it.
std::expected<void, CommandError> rerun_import_task(const AppState& state, vault::Vault& vault,
                                                    const std::vector<std::string>& root_paths,
                                                    bool recursive, bool auto_classify,
                                                    const std::string& task_id);

// Makes every document format of the build parseable by the import and parse commands (as in
// the command-line program); the handler table does it before the dispatcher gets the handlers.
void install_document_parsers();

}  // namespace lorvex::gui
