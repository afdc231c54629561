// `source import`: see source_import.h.
#include "cli/commands/source_import.h"

#include <unistd.h>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/import_report.h"
#include "cli/commands/import_scan.h"
#include "cli/output/interrupt.h"
#include "cli/output/progress_spinner.h"
#include "cli/output/terminal.h"
#include "infra/common/ids.h"
#include "infra/config/config_lookups.h"
#include "infra/config/value_text.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/import_tasks.h"
#include "infra/library/parse_batch.h"
#include "infra/library/source_operations.h"

namespace lorvex::cli::commands {
namespace {

using output::print_error_line;
using vault::VaultError;

// Turns the words of an import into a stored task, a scan, a parsed batch and a report. The parser
// settles usage errors as an exit code before the vault is opened. After that source_import
// creates the task, scans the paths, chooses source ids and parses them, and it closes the task
// with its counts before the report is printed. The task id ties these steps together, and a
// storage error from the scan, the listing or the batch leaves through fatal.
int usage() {
  print_error_line(i18n::message_text("cli.commands.source.source_import_usage"));
  return kExitUsage;
}

// Ends the run after a storage error: the task is closed as failed and one line explains why.
int fatal(vault::Vault& vault, const std::string& task_id, const VaultError& error,
          const library::ImportCounts& counts) {
  (void)library::finish_import_task(vault, task_id, "failed", counts,
                                    vault::vault_error_code_text(error),
                                    vault::fmt_vault_error(error));
  // The task keeps the error code and the formatted error, while the terminal gets the catalog
  // message. The result of closing the task is dropped, so a second storage error cannot hide the
  // first.
  print_error_line(i18n::format_message("cli.commands.source.scan_failed",
                                        {{"error", vault_error_message(error)}}));
  return kExitFailure;
}

}  // namespace

std::optional<std::uint64_t> parse_jobs_count(std::string_view text) {
  const auto value = config::parse_unsigned_text(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::expected<ImportArguments, int> parse_import_arguments(std::span<const std::string> arguments) {
  if (arguments.empty()) return std::unexpected(usage());
  ImportArguments out;
  // The first word is taken as the vault whatever it looks like: a lone `--resume` becomes the
  // vault path, no option is read, and the check at the end reports usage.
  out.vault = arguments[0];
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--recursive" || a == "-r") {
      out.recursive = true;
    } else if (a.starts_with("--recursive=")) {
      const std::string_view value = std::string_view(a).substr(12);
      // Only `1` and `true` switch recursion on; another value switches it off again, even after
      // an earlier `-r`, because the last word wins.
      out.recursive = value == "1" || value == "true";
    } else if (a == "--resume") {
      out.resume = true;
    } else if (a == "--jobs" && i + 1 < arguments.size()) {
      const std::string& value = arguments[i + 1];
      auto n = parse_jobs_count(value);
      if (!n) {
        print_error_line(i18n::format_message("cli.commands.process.invalid_jobs_count_positional",
                                              {{"rest_i", value}}));
        return std::unexpected(kExitUsage);
      }
      out.jobs = *n;
      // Steps over the count, which would otherwise be read as a path: `--jobs 4 docs` leaves only
      // `docs` in the paths.
      ++i;
    } else if (a.starts_with("--jobs=")) {
      const std::string_view value = std::string_view(a).substr(7);
      auto n = parse_jobs_count(value);
      if (!n) {
        print_error_line(i18n::format_message("cli.commands.process.invalid_jobs_count_named",
                                              {{"val", value}}));
        return std::unexpected(kExitUsage);
      }
      out.jobs = *n;
    } else if (a.starts_with("--")) {
      // A `--jobs` that is the last word also ends here, since its own branch needs a word after
      // it. Words with a single dash other than `-r` do not, and count as paths.
      print_error_line(
          i18n::format_message("cli.commands.process.unknown_argument", {{"other", a}}));
      return std::unexpected(kExitUsage);
    } else {
      out.paths.push_back(a);
    }
  }
  // Paths may be left out only with `--resume`, which takes its work from the vault.
  if (out.paths.empty() && !out.resume) return std::unexpected(usage());
  return out;
}

int source_import(std::span<const std::string> arguments) {
  auto args = parse_import_arguments(arguments);
  if (!args) return args.error();
  auto opened = open_command_vault(args->vault);
  if (!opened) return opened.error();
  vault::Vault& vault = **opened;
  const bool color = output::color_enabled();

  const std::string now = library::import_task_timestamp();
  library::ImportTask task;
  task.id = "import_" + common::new_uuid_v4();
  task.root_paths = args->paths;
  task.recursive = args->recursive;
  // Older running tasks are marked interrupted before this one is stored; in the other order the
  // new task would be caught too.
  task.status = "running";
  task.created_at = now;
  task.updated_at = now;
  (void)library::interrupt_running_import_tasks(vault);
  (void)library::create_import_task(vault, task);

  // On a terminal a spinner shows that the run is alive; piped output stays exactly the report.
  output::ProgressPrinter progress;
  if (output::is_console(STDOUT_FILENO)) {
    progress = output::spawn_progress_printer_on(
        i18n::message_text("cli.commands.source.import_in_progress"), true);
  }
  std::vector<ScanOutcome> scanned;
  if (!args->paths.empty()) {
    auto scan = scan_import_paths(vault, args->paths, args->recursive);
    if (!scan) return fatal(vault, task.id, scan.error(), {});
    scanned = std::move(*scan);
  }

  std::vector<std::string> chosen;
  // A resume asks the vault for its unparsed sources after the scan, so paths given along with it
  // are registered first. The scan outcomes then serve only the report.
  if (args->resume) {
    auto unparsed = library::list_unparsed_sources(vault);
    if (!unparsed) return fatal(vault, task.id, unparsed.error(), {});
    chosen = std::move(*unparsed);
  } else {
    for (const auto& o : scanned) {
      // An outcome without a source id has nothing to parse, but it stays in `scanned` for the
      // report.
      if (o.source_id) chosen.push_back(*o.source_id);
    }
  }
  // Stored before parsing starts, in the order total, succeeded, failed, skipped: seven chosen
  // sources give 7, 0, 0, 0.
  const auto chosen_count = static_cast<std::int64_t>(chosen.size());
  (void)library::update_import_task_counts(vault, task.id, {chosen_count, 0, 0, 0});

  BatchParseResult batch;
  if (!chosen.empty()) {
    // `--jobs` takes precedence over the configured worker count. The clamp keeps a 64-bit count
    // from being cut off where size_t is narrower.
    const std::size_t workers =
        args->jobs ? static_cast<std::size_t>(std::min<std::uint64_t>(*args->jobs, SIZE_MAX))
                   : config::worker_thread_count();
    library::ParseBatchOptions options;
    options.skip_parsed = args->resume;
    options.workers = workers;
    options.task_id = task.id;
    // In the REPL, Ctrl+C stops the batch between sources instead of ending the session.
    if (output::interrupt_handler_installed()) options.cancel = &output::interrupt_flag();
    auto parsed = library::parse_source_batch(vault, chosen, options);
    if (!parsed) {
      // With no batch result to count from, all chosen sources are recorded as failed.
      return fatal(vault, task.id, parsed.error(), {chosen_count, 0, chosen_count, 0});
    }
    batch = std::move(*parsed);
  }

  progress.stop();
  const library::ImportCounts counts{
      static_cast<std::int64_t>(batch.total), static_cast<std::int64_t>(batch.succeeded),
      static_cast<std::int64_t>(batch.failed), static_cast<std::int64_t>(batch.skipped)};
  // Tested before the failures, so a cancelled batch that also had failed sources is recorded as
  // cancelled. The report's exit code is dropped here because a cancelled run returns failure in
  // any case.
  if (batch.cancelled) {
    (void)library::finish_import_task(vault, task.id, "cancelled", counts, std::nullopt,
                                      std::nullopt);
    (void)print_import_report(vault, scanned, batch, color);
    output::print_error_line(i18n::format_message(
        "cli.commands.source.import_cancelled",
        {{"done", std::to_string(batch.outcomes.size())}, {"total", std::to_string(batch.total)}}));
    return kExitFailure;
  }
  // One failed source is enough to close the task as failed, even when nine others succeeded; the
  // counts keep the detail.
  if (batch.failed > 0) {
    (void)library::finish_import_task(vault, task.id, "failed", counts, std::string("PARSE_FAILED"),
                                      library::import_failure_details_json(batch));
  } else {
    (void)library::finish_import_task(vault, task.id, "succeeded", counts, std::nullopt,
                                      std::nullopt);
  }
  return print_import_report(vault, scanned, batch, color);
}

}  // namespace lorvex::cli::commands
