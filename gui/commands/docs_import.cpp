// The scan, parse and import commands: see docs_import.h.
//
// docs_import runs as one piece of work on the gate's shared side: scan (never interrupted),
// choose the sources, parse them through the library's batch parse (which checks the
// cancellation flag before each source check, each chunk and each store), optionally classify,
// and answer. Its cancellation flag sits in the application state's running imports under the
// task id from before the task row is written until the run ends, on every path. Progress events
// go out only when the caller gave an `operationId`. Errors of task-row writes and of event
// emission never change the result. The run itself is the library's import_source_batch; a run
// whose task row could not be created (its id is taken) never writes to that row, unless it is
// the task centre's re-import of that very task.
#include "gui/commands/docs_import.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "gui/command_family.h"
#include "gui/commands/docs_records.h"
#include "gui/vault_frame.h"
#include "infra/common/ids.h"
#include "infra/config/config_load.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/directory_scan.h"
#include "infra/library/import_batch.h"
#include "infra/library/office_parsers.h"
#include "infra/library/parse_batch.h"
#include "infra/library/parse_source.h"
#include "infra/library/pdf_parser_registration.h"
#include "infra/library/source_operations.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

// Shared by docs_scan and run_import for an empty path list, so both report it with the same
// message.
constexpr std::string_view kScanPathRequired = i18n::keys::backend::error::invalid_input_bf13504c8d;
constexpr std::string_view kScanWorkerKey =
    i18n::keys::backend::error::ipc_worker_failed_a94a1b4e05;

// A function-local static is built on first use, and safely when threads race, so the slot and its
// mutex work even if another file's start-up code installs a classifier.
std::mutex& classifier_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a bare reference: hold classifier_mutex() for as long as it is used, as
// classify_for_import and install_import_classifier do.
ImportClassifier& classifier_slot() {
  static ImportClassifier slot;
  return slot;
}

std::expected<json, CommandError> classify_for_import(const AppState& state,
                                                      const std::vector<std::string>& ids,
                                                      const std::optional<std::string>& confirm) {
  ImportClassifier classifier;
  {
    std::lock_guard lock(classifier_mutex());
    // Copied under the lock and called after it is released. A long classification therefore does
    // not block install_import_classifier, and replacing the classifier meanwhile does not destroy
    // the one being run.
    classifier = classifier_slot();
  }
  // An empty slot, meaning nothing was installed, becomes an ordinary error. In run_import it ends
  // up in `classify_error` and does not fail the import.
  if (!classifier) return std::unexpected(command_not_built_error("docs_classify"));
  return classifier(state, ids, confirm);
}

// Default worker count. The standard lets hardware_concurrency return 0 when the number is
// unknown, so 4 stands in. The cap of 256 matches the upper bound in resolve_parse_jobs: 512
// hardware threads give 256.
std::size_t processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 4;
  return std::min<std::size_t>(n, 256);
}

// --- docs_scan ---------------------------------------------------------------------------

CommandResult docs_scan(CommandContext& ctx, const args::docs_scan& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    if (args.paths.empty()) return std::unexpected(invalid_input_error(kScanPathRequired));
    const std::vector<std::filesystem::path> roots(args.paths.begin(), args.paths.end());
    auto items = library::scan_directories(v, roots, args.recursive);
    if (!items) return std::unexpected(map_vault_error(items.error()));
    return scan_items_json(*items);
  });
}

// --- parse commands ----------------------------------------------------------------------

CommandResult docs_parse(CommandContext& ctx, const args::docs_parse& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    const std::string& id = args.sourceId;  // trimmed
    if (id.empty()) {
      return std::unexpected(
          invalid_input_error(i18n::keys::backend::error::invalid_input_8063a87452));
    }
    auto entry = library::parse_source(v, id);
    // The id may name a source or a document. It is tried as a source first, and only
    // SOURCE_NOT_FOUND leads to the second try; any other error, such as a failed parse, is
    // returned as it is and not hidden by the document lookup.
    if (!entry && entry.error().is_operation("SOURCE_NOT_FOUND")) {
      entry = library::parse_document_source(v, id);
    }
    if (!entry) return std::unexpected(map_vault_error(entry.error()));
    return document_summary_json(*entry);
  });
}

// Serialises a default result through the same function as a real run, so callers get the same
// JSON shape when there was nothing to parse.
json empty_batch_json() { return batch_parse_result_json(library::BatchParseResult{}); }

// Shared by docs_parse_sources and docs_parse_all. `resume` becomes `skip_parsed`, and no
// cancellation flag is set in the options, unlike in run_import.
CommandResult run_batch(vault::Vault& v, const std::vector<std::string>& ids, bool resume,
                        std::size_t workers) {
  library::ParseBatchOptions options;
  options.skip_parsed = resume;
  options.workers = workers;
  auto batch = library::parse_source_batch(v, ids, options);
  if (!batch) return std::unexpected(map_vault_error(batch.error()));
  return batch_parse_result_json(*batch);
}

CommandResult docs_parse_sources(CommandContext& ctx, const args::docs_parse_sources& args) {
  // The ids are there and none is blank (the row's rules); they are parsed as given.
  auto workers = resolve_parse_jobs(args.jobs);
  // The job count is settled before the vault is asked for, so a bad count is reported without
  // touching it.
  if (!workers) return std::unexpected(std::move(workers.error()));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    return run_batch(v, args.sourceIds, args.resume, *workers);
  });
}

CommandResult docs_parse_all(CommandContext& ctx, const args::docs_parse_all& args) {
  auto workers = resolve_parse_jobs(args.jobs);
  if (!workers) return std::unexpected(std::move(workers.error()));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto ids = library::list_unparsed_sources(v);
    if (!ids) return std::unexpected(map_vault_error(ids.error()));
    // Nothing left to parse is a success with an empty result; the batch parse is not called with
    // an empty list.
    if (ids->empty()) return empty_batch_json();
    return run_batch(v, *ids, args.resume, *workers);
  });
}

// --- docs_import -------------------------------------------------------------------------

// Sends one progress event when the run has an operation id.
struct ImportProgress {
  // A reference, so the application state must outlive this object. run_import keeps it as a
  // local, within the lifetime of its own `state` argument.
  const AppState& state;
  std::optional<std::string> operation_id;

  void emit(std::string_view stage, std::uint64_t completed, std::uint64_t total) const {
    if (!operation_id) return;
    try {
      state.emit(AppEvent::ImportProgress, json{{"operation_id", *operation_id},
                                                {"stage", std::string(stage)},
                                                {"completed", completed},
                                                {"total", total}});
    } catch (...) {
      // A failed emission never changes the run.
    }
  }
};

// Removes the run's cancellation flag on every way out.
class RunningImportEntry {
 public:
  // Registering in the constructor and erasing in the destructor ties the flag to the scope of one
  // run. The registry is held by reference and must outlive the entry.
  RunningImportEntry(RunningImports& imports, std::string id, std::shared_ptr<std::atomic<bool>> f)
      : imports_(imports), id_(std::move(id)) {
    std::lock_guard lock(imports_.mutex);
    // Uses `id_`, not `id`: the parameter has already been moved from in the initialiser list.
    imports_.flags[id_] = std::move(f);
  }
  ~RunningImportEntry() {
    std::lock_guard lock(imports_.mutex);
    imports_.flags.erase(id_);
  }
  // A copy would erase the shared key when it was destroyed, taking the flag away while the run
  // was still going.
  RunningImportEntry(const RunningImportEntry&) = delete;
  RunningImportEntry& operator=(const RunningImportEntry&) = delete;

 private:
  RunningImports& imports_;
  std::string id_;
};

}  // namespace

// Works in a fixed order: check the input, register the flag, scan and parse through the library,
// classify if asked, build the answer. A library failure ends it with an error, while a
// classification failure is only recorded in the answer.
std::expected<json, CommandError> run_import(const AppState& state, vault::Vault& v,
                                             const ImportRequest& req) {
  // Empty paths are allowed with `resume`, since `include_unparsed` is then set and the run can
  // work on sources already known to the vault.
  if (req.paths.empty() && !req.resume) {
    return std::unexpected(invalid_input_error(kScanPathRequired));
  }
  auto workers = resolve_parse_jobs(req.jobs);
  // Returns before the flag is registered, so a refused job count leaves no trace among the
  // running imports.
  if (!workers) return std::unexpected(std::move(workers.error()));

  // Shared between this run and the registry. The library gets the raw pointer below, which stays
  // valid during the batch because this local owner lives until the function returns.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The caller's operation id doubles as the task id, so a cancel request can find the flag under
  // an id the caller already knows. Otherwise a fresh one is made, which the caller first sees as
  // `task_id` in the answer.
  const std::string task_id =
      req.operationId ? *req.operationId : "import_" + common::new_uuid_v4();
  RunningImportEntry entry(*state.running_imports, task_id, cancel);
  // Events need both the request's `emit_progress` and an operation id from the caller. A
  // generated task id is never used for events, so such a run is silent.
  const ImportProgress progress{state, req.emit_progress ? req.operationId : std::nullopt};

  library::ImportBatchOptions options;
  options.workers = *workers;
  options.operation_id = task_id;
  options.cancel = cancel.get();
  options.recursive = req.recursive;
  options.include_unparsed = req.resume;
  options.auto_classify = req.autoClassify;
  options.adopt_existing_row = req.adopt_existing_row;
  // Captures `progress` by reference, which is sound as long as the callback is used within the
  // import_source_batch call below.
  options.progress = [&](std::string_view stage, std::uint64_t done, std::uint64_t total) {
    progress.emit(stage, done, total);
  };
  const std::vector<std::filesystem::path> roots(req.paths.begin(), req.paths.end());
  auto run = library::import_source_batch(v, roots, options);
  if (!run) return std::unexpected(map_vault_error(run.error()));
  const std::vector<library::ScanItem>& scanned = run->scan_outcomes;
  const library::BatchParseResult& batch = run->parse;

  json classify_result = nullptr;
  json classify_error = nullptr;
  if (req.autoClassify) {
    std::vector<std::string> ids;
    for (const auto& o : batch.outcomes) {
      // Keeps just the documents parsed in this run. Of five outcomes with one skipped and one
      // failed, three ids go on, if each has a document id, and the stage reports 0 of 3, then 3
      // of 3.
      if (!o.skipped && !o.failure && o.document_id) ids.push_back(*o.document_id);
    }
    if (!ids.empty()) {
      progress.emit("classifying", 0, ids.size());
      auto classified = classify_for_import(state, ids, req.confirmationId);
      if (classified) {
        classify_result = std::move(*classified);
      } else {
        // Only the error code is kept. The documents are already stored at this point, so the
        // import still counts as a success. At most one of the two classify values is set; both
        // stay null when classification was not asked for or had no documents.
        classify_error = classified.error().code;
      }
      progress.emit("classifying", ids.size(), ids.size());
    }
  }
  // Sent after a cancelled batch too, with the full total on both sides. Whether the run was
  // cancelled is told by the `cancelled` field of the answer.
  progress.emit("completed", batch.total, batch.total);

  json out = json::object();
  out["scan_outcomes"] = scan_items_json(scanned);
  out["parse_result"] = batch_parse_result_json(batch);
  out["classify_result"] = std::move(classify_result);
  out["classify_error"] = std::move(classify_error);
  out["task_id"] = task_id;
  out["cancelled"] = batch.cancelled;
  return out;
}

namespace {

CommandResult docs_import(CommandContext& ctx, const args::docs_import& args) {
  ImportRequest req;
  req.paths = args.paths;
  req.recursive = args.recursive;
  req.resume = args.resume;
  // A missing value means no classification. `emit_progress` and `adopt_existing_row` are not set
  // here and keep the defaults of ImportRequest; rerun_import_task sets both itself.
  req.autoClassify = args.autoClassify.value_or(false);
  req.confirmationId = args.confirmationId;
  req.operationId = args.operationId;
  req.jobs = args.jobs;
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto out = run_import(ctx.state, v, req);
    if (!out) return std::unexpected(std::move(out.error()));
    return std::move(*out);
  });
}

}  // namespace

// Takes the first count it finds: the caller's, then the global configuration's, then the
// processor count.
std::expected<std::size_t, CommandError> resolve_parse_jobs(std::optional<std::int64_t> jobs) {
  std::optional<std::int64_t> count = jobs;
  if (!count) {
    // A configuration that cannot be loaded, or that names no count, is not an error here; the
    // choice falls through to the processor count.
    if (auto cfg = config::load_global_config(); cfg && cfg->process.jobs) {
      // Limits the value before the cast so that a huge one cannot wrap to a negative number. The
      // result is still far above 256, so it is refused below.
      count = *cfg->process.jobs > 1'000'000 ? 1'000'000
                                             : static_cast<std::int64_t>(*cfg->process.jobs);
    }
  }
  if (!count) return processor_count();
  // Applies to caller and configuration alike, and refuses instead of adjusting: 0 and 257 fail, 1
  // and 256 pass.
  if (*count < 1 || *count > 256) {
    return std::unexpected(
        invalid_input_error(i18n::keys::backend::error::invalid_input_fffe1d1311));
  }
  return static_cast<std::size_t>(*count);
}

// Runs an earlier task again through run_import, under its old id. The answer's JSON is dropped;
// the caller learns only whether the run returned an error.
std::expected<void, CommandError> rerun_import_task(const AppState& state, vault::Vault& vault,
                                                    const std::vector<std::string>& root_paths,
                                                    bool recursive, bool auto_classify,
                                                    const std::string& task_id) {
  ImportRequest req;
  req.paths = root_paths;
  req.recursive = recursive;
  // Makes the run take in unparsed sources as well, and lets it start even when `root_paths` is
  // empty.
  req.resume = true;
  req.autoClassify = auto_classify;
  // Puts the cancellation flag under the task's own id. Together with `adopt_existing_row` it lets
  // the run continue on the existing row, where an ordinary import would find the id taken.
  req.operationId = task_id;
  req.emit_progress = false;
  req.adopt_existing_row = true;
  auto out = run_import(state, vault, req);
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

// Replaces whatever was installed before. A classification already running holds its own copy and
// finishes with the old one; later ones pick up the new one.
void install_import_classifier(ImportClassifier classifier) {
  std::lock_guard lock(classifier_mutex());
  classifier_slot() = std::move(classifier);
}

void install_document_parsers() {
  library::install_office_parsers();
  library::register_pdf_parser();
}

// Scan and import share one message key, while the three parse commands each pass their own.
const CommandHandler docs_scan_handler = command_handler<docs_scan>(kScanWorkerKey);
const CommandHandler docs_import_handler = command_handler<docs_import>(kScanWorkerKey);
const CommandHandler docs_parse_handler =
    command_handler<docs_parse>(i18n::keys::backend::error::ipc_worker_failed_2374a1dab5);
const CommandHandler docs_parse_sources_handler =
    command_handler<docs_parse_sources>(i18n::keys::backend::error::ipc_worker_failed_d52afd2994);
const CommandHandler docs_parse_all_handler =
    command_handler<docs_parse_all>(i18n::keys::backend::error::ipc_worker_failed_ce25f1bf61);

}  // namespace lorvex::gui
