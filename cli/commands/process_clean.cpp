// `process clean`: see process_commands.h.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/full_screen_openers.h"
#include "cli/commands/process_commands.h"
#include "cli/commands/process_frame.h"
#include "cli/commands/warning_texts.h"
#include "cli/output/progress_spinner.h"
#include "cli/output/table.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "core/base/utf8.h"
#include "core/text/clean_tokens.h"
#include "infra/common/ids.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_records.h"
#include "infra/library/document_sync_list.h"
#include "infra/library/version_view.h"
#include "infra/processing/clean_estimate.h"
#include "infra/processing/clean_runner.h"
#include "infra/processing/data_boundary.h"

namespace lorvex::cli::commands {
namespace {

using output::paint;
using output::print_error_line;
using output::print_line;

// Stands for the target when none was given, both in the printed statement and in the confirmation
// record.
constexpr std::string_view kUnspecifiedSubject = "<unspecified>";

using i18n::text;
std::string msg(std::string_view key, std::initializer_list<i18n::MessageArg> args) {
  return i18n::format_message(key, args);
}
std::string num(std::uint64_t v) { return std::to_string(v); }

// What a single run and a batch run share. The provider is held by reference, so the record
// resolved by the command must outlive this object; the inputs are handed unchanged to the clean
// runner for each document.
struct CleanRun {
  const providers::ProviderRecord& provider;
  std::string endpoint;
  std::string key;
  processing::CleanRunInputs inputs;
  bool colours = false;
  // Painted only when colours are on.
  std::string tag(std::string_view code, std::string_view key_name) const {
    return colours ? paint(code, text(key_name)) : text(key_name);
  }
};

// The fallback for a command without a target: on an interactive console the full-screen view is
// tried and its exit code becomes the command's. Without a console, or when the opener yields no
// code, the given message is printed and the result is a usage error.
int open_workbench_or(vault::Vault& vault, std::string_view message_key) {
  if (output::interactive_console()) {
    if (auto code = open_full_screen_workbench(vault.path().string(), WorkbenchView::ProcessClean))
      return *code;
  }
  print_error_line(text(message_key));
  return kExitUsage;
}

// The lines of the data-boundary statement, with one line per asset of each target document.
void print_statement(vault::Vault& vault, const providers::ProviderRecord& p,
                     std::string_view endpoint, std::string_view subject,
                     std::span<const std::string> documents,
                     const std::vector<std::string>& asset_ids) {
  // The field names are fixed text, not catalog entries, so they stay the same in every interface
  // language. Only the heading is translated.
  print_line(text("cli.ai_cli.clean_confirmation"));
  print_line("provider: " + p.name);
  print_line("type: " + p.provider_type);
  print_line("model_version: " + p.model_name);
  print_line("endpoint: " + std::string(endpoint));
  print_line("data_boundary: " + std::string(processing::kBoundaryExternal));
  print_line("subject: " + std::string(subject));
  for (const auto& id : documents) {
    // No version is named in this read. A document that cannot be read adds no asset lines, and
    // the statement goes on with the next one.
    auto view = library::read_version(vault, id, std::nullopt);
    if (!view) continue;
    for (const auto& asset : view->assets) {
      bool chosen = false;
      for (const auto& wanted : asset_ids) chosen = chosen || wanted == asset.id;
      // An image is announced as sent only if its id was selected and its type can be sent. A
      // selected asset of an unsupported type therefore shows action=omit, with the same reason as
      // one that was never selected.
      const bool send = chosen && processing::is_sendable_image_type(asset.mime);
      // The asset name comes from stored data, so control characters are removed before it reaches
      // the terminal, where they could alter the display.
      print_line("asset_id=" + asset.id + " name=" + output::strip_control_chars(asset.name) +
                 " action=" + (send ? "send" : "omit") +
                 " reason=" + (send ? "explicitly_selected" : "not_selected_or_unsupported"));
    }
  }
}

// Cleans one document: asks first if it was cleaned before, takes the last listed version as
// input, runs the task under a spinner and prints the result. A cancelled question returns the
// code chosen by ask_before_run.
int clean_one(vault::Vault& vault, const std::string& id, const ProcessingCommandOptions& o,
              const CleanRun& run) {
  auto versions = library::list_document_versions(vault, id);
  if (!versions) {
    print_error_line(msg("cli.ai_cli.failed_to_load_document_versions",
                         {{"error", vault_error_message(versions.error())}}));
    return kExitFailure;
  }
  // Points into the version list, which must stay alive and unchanged while the pointer is used.
  // The loop keeps the first cleaned version in list order, and its number appears in the warning.
  const library::VersionSummary* earlier = nullptr;
  for (const auto& v : *versions) {
    if (v.kind == "ai_cleaned") {
      earlier = &v;
      break;
    }
  }
  // Either option skips the question. For a single document, force has no other effect in this
  // function: a document without a cleaned version is processed without asking in any case.
  if (earlier != nullptr && !o.yes && !o.force) {
    print_line("");
    print_line(run.tag("93;1", "cli.ai_cli.recleaning_warning_title"));
    // The title is only for display, so a failed lookup falls back to the document id instead of
    // ending the command.
    auto brief = library::get_document_brief(vault, id);
    print_line(msg("cli.ai_cli.document_previously_ai_cleaned",
                   {{"doc_title", brief ? output::strip_control_chars(brief->title) : id},
                    {"prev_version_no", std::to_string(earlier->version_no)}}));
    // The count includes the version this run would add: a document with 3 stored versions shows
    // 4.
    print_line(msg("cli.ai_cli.reclean_consumes_tokens_warning",
                   {{"versions_len", num(versions->size() + 1)}}));
    if (auto stop =
            ask_before_run("cli.ai_cli.reclean_requires_force_or_yes",
                           "cli.ai_cli.confirm_reclean_prompt", "cli.ai_cli.recleaning_canceled"))
      return *stop;
  }
  // Guards the call to back() below, which is undefined on an empty list.
  if (versions->empty()) {
    print_error_line(msg("cli.ai_cli.document_has_no_versions_to_clean", {{"doc_id", id}}));
    return kExitUsage;
  }
  // The id is copied and passed on explicitly, so the task works on the version chosen here.
  const std::string input = versions->back().id;
  output::ProgressPrinter progress = output::spawn_progress_printer(msg(
      "cli.ai_cli.cleaning_document", {{"model_name", run.provider.model_name}, {"doc_id", id}}));
  auto outcome = processing::run_clean_task(vault, id, input, run.inputs);
  // The spinner must end before the outcome is printed, or its redraws would mix with the result
  // lines.
  progress.stop();
  if (!outcome) {
    const auto& e = outcome.error();
    // The cast relies on both error enums giving the same number to the same kind; changing one
    // alone would show the wrong text. The vault error is passed as a pointer because it is
    // present only for some failures.
    const std::string error(
        clean_error_message(static_cast<CleanErrorKind>(e.kind), e.vault ? &*e.vault : nullptr));
    print_line(run.tag("91;1", "cli.ai_cli.clean_failed_tag") + " " + id + ": " + error);
    print_error_line(msg("cli.ai_cli.clean_failed", {{"error", error}}));
    return kExitFailure;
  }
  print_line(msg("cli.ai_cli.clean_document_gate_passed",
                 {{"tag", run.tag("92;1", "cli.ai_cli.clean_gate_passed_tag")},
                  {"doc_id", id},
                  {"new_ver_id", outcome->version_id}}));
  print_line(msg("cli.ai_cli.clean_completed_details",
                 {{"doc_id", id},
                  {"new_ver_id", outcome->version_id},
                  {"quality_passed", outcome->report.passed ? "true" : "false"},
                  {"quality_eligibility", outcome->report.eligibility}}));
  // Warnings are listed under the result but do not change the exit code.
  for (const auto& w : warning_display_texts(outcome->report.warnings)) {
    print_line("  - warning: " + w);
  }
  return kExitOk;
}

// The estimate block and the question of a batch; none to go on, else the exit code.
std::optional<int> estimate_and_ask(vault::Vault& vault, const std::vector<std::string>& ids,
                                    std::optional<std::size_t> skipped, const CleanRun& run) {
  // Totals over all documents that can be read. The estimate uses the last listed version of each,
  // the same choice clean_one makes for its input.
  std::uint64_t chars = 0;
  std::uint64_t input = 0;
  std::uint64_t out_min = 0;
  std::uint64_t out_max = 0;
  for (const auto& id : ids) {
    auto versions = library::list_document_versions(vault, id);
    // A document without a readable version adds nothing to the totals but still counts in the
    // number of documents shown below.
    if (!versions || versions->empty()) continue;
    auto markdown = library::read_version_markdown(vault, versions->back().id);
    if (!markdown) continue;
    // Characters are counted as UTF-8 code points rather than bytes, so a three-byte character
    // counts once.
    chars += base::utf8_char_count(*markdown);
    const auto e = text::estimate_clean_tokens(*markdown);
    input += e.input;
    out_min += e.output_min;
    out_max += e.output_max;
  }
  const std::string count = num(ids.size());
  print_line("");
  print_line(run.tag("93;1", "cli.ai_cli.batch_clean_token_consumption_warning"));
  // An empty optional means that no scan took place; a present 0 means that the scan skipped
  // nothing. The second still gets the message with the skipped count.
  if (skipped) {
    print_line(msg("cli.ai_cli.documents_to_clean_with_finalized_skipped",
                   {{"batch_doc_ids_count", count}, {"all_skipped_count", num(*skipped)}}));
  } else {
    print_line(msg("cli.ai_cli.documents_to_clean_count", {{"batch_doc_ids_count", count}}));
  }
  print_line(msg("cli.ai_cli.main_text_character_count_estimate", {{"total_chars", num(chars)}}));
  // The total range is given in exact tokens, the three parts in thousands, rounded half up. With
  // input 12400 and output 3600 to 7500, the range is 16000 to 19900 and the parts are 12, 4 and
  // 8.
  print_line(msg("cli.ai_cli.estimated_token_usage",
                 {{"est_input_tokens_est_output_min", num(input + out_min)},
                  {"est_input_tokens_est_output_max", num(input + out_max)},
                  {"est_input_tokens", num((input + 500) / 1000)},
                  {"est_output_min", num((out_min + 500) / 1000)},
                  {"est_output_max", num((out_max + 500) / 1000)}}));
  print_line(msg("cli.ai_cli.target_provider_and_model",
                 {{"provider_config_name", run.provider.name},
                  {"provider_config_model_name", run.provider.model_name}}));
  print_line(text("cli.ai_cli.batch_clean_remote_token_cost_warning"));
  return ask_before_run("cli.ai_cli.batch_clean_noninteractive_requires_yes",
                        "cli.ai_cli.confirm_batch_clean", "cli.ai_cli.batch_clean_canceled");
}

// A spinner while a document is sent, one result line when it ends.
struct BatchLines {
  // The callbacks returned by sink() capture this object's address, so it must stay where it is
  // and outlive every use of them.
  const CleanRun& run;
  output::ProgressPrinter progress;

  processing::CleanBatchProgress sink() {
    processing::CleanBatchProgress s;
    s.document_started = [this](std::size_t index, std::size_t total, std::string_view id) {
      // Ends the previous spinner before the next one starts, so that two never draw at the same
      // time.
      progress.stop();
      progress = output::spawn_progress_printer(msg("cli.ai_cli.batch_clean_document_in_progress",
                                                    {{"index", num(index)},
                                                     {"total", num(total)},
                                                     {"model_name", run.provider.model_name},
                                                     {"doc_id", id}}));
    };
    s.document_finished = [this](std::size_t index, std::size_t total,
                                 const processing::CleanBatchEntry& e, bool started) {
      const std::string i = num(index);
      const std::string n = num(total);
      // A started document has a spinner to stop and a result of its own. One settled without
      // being started falls through to the two cases below: completed means it was already
      // cleaned, anything else is a failure.
      if (started) {
        progress.stop();
        if (e.completed) {
          print_line(msg("cli.ai_cli.clean_completed_gate_passed",
                         {{"tag", run.tag("92;1", "cli.ai_cli.clean_gate_passed_tag")},
                          {"index", i},
                          {"total", n},
                          {"doc_id", e.document_id},
                          {"ver_str", e.version_id.value_or("-")}}));
        } else {
          print_line(msg("cli.ai_cli.clean_document_failed",
                         {{"tag", run.tag("91;1", "cli.ai_cli.clean_failed_tag")},
                          {"index", i},
                          {"total", n},
                          {"doc_id", e.document_id},
                          {"err_str", e.error.value_or(text("cli.error.processing_failed"))}}));
        }
        return;
      }
      if (e.completed) {
        print_line(msg("cli.ai_cli.document_already_cleaned",
                       {{"tag", run.tag("96;1", "cli.ai_cli.clean_skipped_tag")},
                        {"index", i},
                        {"total", n},
                        {"doc_id", e.document_id}}));
        return;
      }
      // A failure before the start gets the general processing text; the entry's own error is used
      // only in the started case above.
      print_line(run.tag("91;1", "cli.ai_cli.clean_failed_tag") + " [" + i + "/" + n + "] " +
                 e.document_id + " - " + text("cli.error.processing_failed"));
    };
    return s;
  }
};

// Runs the batch and reports it: optional question, one line per document, a summary table, a
// details table and a closing line. A failed document shows up in the counts and in the exit code,
// and does not cut the report short.
int clean_batch(vault::Vault& vault, const std::vector<std::string>& ids,
                std::optional<std::size_t> skipped, const ProcessingCommandOptions& o,
                const CleanRun& run) {
  // With this option the estimate is skipped along with the question, which also saves reading
  // every document's text beforehand.
  if (!o.yes) {
    if (auto stop = estimate_and_ask(vault, ids, skipped, run)) return *stop;
  }
  print_line(text("cli.ai_cli.batch_clean_started"));
  print_line(msg("cli.ai_cli.batch_clean_target_summary",
                 {{"batch_doc_ids_count", num(ids.size())},
                  {"provider_config_name", run.provider.name},
                  {"provider_config_model_name", run.provider.model_name}}));
  // A steady clock, so that a change of the system time during a long batch cannot distort the
  // duration.
  const auto started = std::chrono::steady_clock::now();
  // Declared before the sink because the sink's callbacks point to it; it is therefore also
  // destroyed after the sink.
  BatchLines lines{run, {}};
  const processing::CleanBatchProgress sink = lines.sink();
  const processing::CleanBatchReport r =
      processing::run_clean_batch(vault, ids, run.inputs, o.resume, &sink);
  // Makes sure no spinner is still drawing when the summary is printed.
  lines.progress.stop();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Each entry falls into exactly one group. Of 5 entries, 3 completed with a new version, 1
  // completed without one and 1 not completed give passed 3, already 1 and failed 1.
  std::uint64_t passed = 0;
  std::uint64_t already = 0;
  std::uint64_t failed = 0;
  for (const auto& e : r.entries) {
    if (!e.completed) {
      ++failed;
    } else if (e.version_id) {
      ++passed;
    } else {
      ++already;
    }
  }
  using output::ColumnAlign;
  print_line("");
  print_line(run.tag("97;1", "cli.ai_cli.batch_clean_summary_title"));
  output::Table summary;
  for (const char* key :
       {"cli.ai_cli.total_count", "cli.ai_cli.gate_passed_count", "cli.ai_cli.failed_count",
        "cli.ai_cli.skipped_count", "cli.ai_cli.total_duration"}) {
    summary.columns.push_back({std::nullopt, text(key), ColumnAlign::Center});
  }
  // The seconds are shown with one decimal, so 83.46 becomes 83.5s.
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1fs", seconds);
  output::add_row(
      summary,
      {num(r.total), passed > 0 && run.colours ? paint("92;1", "✔ " + num(passed)) : num(passed),
       failed > 0 && run.colours ? paint("91;1", "✖ " + num(failed)) : num(failed), num(already),
       duration});
  (void)output::write_and_flush(output::render_table(summary));
  print_line(run.tag("97;1", "cli.ai_cli.clean_details_title"));
  output::Table details;
  details.columns = {{std::nullopt, text("cli.ai_cli.document_id"), ColumnAlign::Left},
                     {std::nullopt, text("cli.ai_cli.new_version"), ColumnAlign::Left},
                     {std::nullopt, text("cli.ai_cli.gate_rating"), ColumnAlign::Center},
                     {std::nullopt, text("cli.ai_cli.status_column"), ColumnAlign::Center}};
  for (const auto& e : r.entries) {
    // Completion has to be tested first: a failed entry may also lack a version, and testing the
    // version first would show it as skipped.
    const std::string status = !e.completed    ? run.tag("91", "cli.ai_cli.failed_count")
                               : !e.version_id ? run.tag("96", "cli.ai_cli.skipped_count")
                                               : run.tag("92", "cli.ai_cli.passed");
    output::add_row(details, {e.document_id, e.version_id.value_or("-"), e.status, status});
  }
  (void)output::write_and_flush(output::render_table(details));
  print_line(
      msg("cli.ai_cli.batch_clean_completed_summary", {{"result_total", num(r.total)},
                                                       {"result_succeeded", num(r.succeeded)},
                                                       {"result_failed", num(r.failed)}}));
  // One failed document is enough for the failure code; documents skipped as already cleaned do
  // not count against the run.
  return r.failed > 0 ? kExitFailure : kExitOk;
}

// Joins with commas and no spaces: the ids a and b give "a,b", and an empty list gives an empty
// text.
std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

}  // namespace

// The order of the checks matters: provider and key are settled first, then the target documents,
// then the statement is printed, and only a confirmed run goes on to send anything. Each stage
// that cannot go on returns its exit code directly.
int process_clean_command(const VaultHandle& handle, const common::SecretReader& secrets,
                          std::span<const std::string> words) {
  vault::Vault& vault = *handle;
  if (words.empty()) return open_workbench_or(vault, "cli.ai_cli.process_clean_usage");
  // Recognised only as the first word, and handled before the provider and key are looked up, so
  // queued tasks can be paused without either.
  if (words[0] == "--pause") return pause_queued_tasks(vault, ProcessingKind::Clean);
  const ProcessingCommandOptions o = scan_processing_words(ProcessingKind::Clean, words);

  auto provider = resolve_processing_provider(vault, ProcessingKind::Clean, o.provider_name);
  // The error value is already an exit code and is returned as it is.
  if (!provider) return provider.error();
  // Refers into the local provider result, which has to live until the end of the command because
  // the run object refers to the same record.
  const providers::ProviderRecord& p = *provider;
  // Read before the statement is printed, so a missing key ends the command even when the run was
  // not confirmed.
  std::optional<std::string> key = read_provider_key(secrets, p);
  if (!key) return report_missing_key(p);

  std::vector<std::string> ids;
  std::optional<std::size_t> skipped;
  std::string subject;
  if (o.all) {
    // The whole library cannot be combined with a target or a batch; this is rejected before any
    // document is listed.
    if (o.target || o.batch) {
      print_error_line(text("cli.ai_cli.all_cannot_combine_single_or_batch"));
      return kExitUsage;
    }
    auto docs = library::list_documents_with_sync(vault);
    if (!docs) {
      print_error_line(
          msg("cli.ai_cli.list_documents_failed", {{"error", vault_error_message(docs.error())}}));
      return kExitFailure;
    }
    // Having nothing to clean is a success, here and when every document turns out to be cleaned
    // already.
    if (docs->empty()) {
      print_line(text("cli.ai_cli.knowledge_base_no_documents"));
      return kExitOk;
    }
    std::size_t cleaned = 0;
    for (const auto& d : *docs) {
      // If the lookup fails, the document counts as not yet cleaned and is included in the run.
      const bool has_cleaned =
          library::has_ai_cleaned_version(vault, d.document.id).value_or(false);
      // Of 10 documents with 4 cleaned, 6 are kept and 4 counted as skipped. With force all 10 are
      // kept and the count stays 0.
      if (has_cleaned && !o.force) {
        ++cleaned;
        continue;
      }
      ids.push_back(d.document.id);
    }
    if (ids.empty()) {
      print_line(
          msg("cli.ai_cli.all_documents_already_cleaned", {{"total_scanned", num(docs->size())}}));
      return kExitOk;
    }
    // Set only for the whole library, which is how the estimate knows whether to mention skipped
    // documents.
    skipped = cleaned;
    subject = msg("cli.ai_cli.all_documents_label", {{"batch_doc_ids_count", num(ids.size())}});
  } else if (o.batch) {
    // Ids named explicitly are taken as they are, without the filter on cleaned documents used
    // above.
    ids = o.batch_ids;
    subject = msg("cli.ai_cli.batch_documents_label", {{"batch_doc_ids_count", num(ids.size())}});
  } else {
    subject = o.target.value_or(std::string(kUnspecifiedSubject));
  }
  const bool batch = o.all || o.batch;

  // A provider without an endpoint gives an empty text, which appears as such in the statement,
  // the inputs and the confirmation.
  const std::string endpoint = p.endpoint.value_or("");
  // Declared here, not inside the call, because the statement receives only a view of it. Without
  // a target it stays empty and no asset lines are printed.
  std::vector<std::string> single;
  if (!batch && o.target) single.push_back(*o.target);
  print_statement(vault, p, endpoint, subject, batch ? std::span<const std::string>(ids) : single,
                  o.asset_ids);
  // The statement above is always shown first; without the confirm option the command ends here
  // with the usage code and no document is submitted.
  if (!o.confirm) {
    print_line(text("cli.ai_cli.ocr_not_submitted_notice"));
    return kExitUsage;
  }

  CleanRun run{p, endpoint, *key, {}, output::color_enabled()};
  run.inputs.default_effort = configured_thinking_default();
  run.inputs.endpoint = endpoint;
  run.inputs.api_key = *key;
  run.inputs.model = p.model_name;
  // Records what the user agreed to, using the same provider, model, endpoint, boundary and asset
  // ids as the statement. The values are matched by position, so their order must follow the
  // fields of the struct. In a batch the subject lists the ids, such as "batch:a,b", where the
  // statement shows a label, and all documents share this one confirmation.
  run.inputs.confirmation = {
      p.name,
      p.model_name,
      endpoint,
      std::string(processing::kBoundaryExternal),
      batch ? "batch:" + join_ids(ids) : o.target.value_or(std::string(kUnspecifiedSubject)),
      common::new_uuid_v4(),
      confirmation_time_now(),
      o.asset_ids};
  if (batch) return clean_batch(vault, ids, skipped, o, run);
  // A missing target is noticed only after the statement and the confirmation, so such a run
  // prints the placeholder subject first and then tries the workbench.
  if (!o.target) return open_workbench_or(vault, "cli.ai_cli.missing_doc_id_for_clean");
  return clean_one(vault, *o.target, o, run);
}

}  // namespace lorvex::cli::commands
