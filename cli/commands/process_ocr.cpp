// `process ocr`: see process_commands.h.
#include <string_view>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/full_screen_openers.h"
#include "cli/commands/process_commands.h"
#include "cli/commands/process_frame.h"
#include "cli/output/progress_spinner.h"
#include "cli/output/terminal.h"
#include "infra/chat/model/ocr_recognizer.h"
#include "infra/common/ids.h"
#include "infra/http/provider_agent.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_sync_list.h"
#include "infra/library/source_operations.h"
#include "infra/library/source_status.h"
#include "infra/ocr/document_ocr.h"

namespace lorvex::cli::commands {
namespace {

using output::paint;
using output::print_error_line;
using output::print_line;

using i18n::text;
// Keys whose names are longer than a line.
// clang-format off
constexpr std::string_view kEstimateLine = "cli.ai_cli.estimated_token_usage.estimated_token_usage_about_total_min_total_max_tokens_visual_input_about_est_input_min_k_est_input_max_k_text_output_about_est_output_min_k_est_output_max_k";
constexpr std::string_view kCompletedLog = "cli.ai_cli.ocr_completed_log.ocr_completed_doc_id_resolved_doc_id_version_id_ver_id_pages_summary_pages_processed";
constexpr std::string_view kMissingTarget = "cli.ai_cli.ocr_missing_target.error_missing_target_doc_id_or_source_id_for_ocr_command";
constexpr std::string_view kProviderLine = "cli.ai_cli.ocr_provider_and_model.provider_provider_config_name_model_model_name";
constexpr std::string_view kTargetLine = "cli.ai_cli.target_provider_and_model.target_provider_provider_config_name_target_model_model_name";
// clang-format on

std::string msg(std::string_view key, std::initializer_list<i18n::MessageArg> args) {
  return i18n::format_message(key, args);
}

// On a console the full-screen workbench takes over and its exit code is passed on. When it yields
// no code, or there is no console, the usage line and exit 2 follow.
int without_words(vault::Vault& vault) {
  if (output::interactive_console()) {
    if (auto code = open_full_screen_workbench(vault.path().string(), WorkbenchView::ProcessOcr))
      return *code;
  }
  print_error_line(text("cli.ai_cli.ocr_command_usage"));
  return kExitUsage;
}

// Runs before any provider lookup, so queued tasks can be cancelled with no provider or key
// configured. The target goes to the library as typed. Finding nothing to cancel is not a failure:
// it prints its own line and exits 0 as well.
int cancel_tasks(vault::Vault& vault, const ProcessingCommandOptions& o) {
  if (!o.target) {
    print_error_line(text("cli.ai_cli.missing_cancel_target"));
    return kExitUsage;
  }
  auto cancelled = library::cancel_processing_tasks(vault, *o.target);
  if (!cancelled) {
    print_error_line(
        msg("cli.ai_cli.database_error", {{"error", vault_error_message(cancelled.error())}}));
    return kExitFailure;
  }
  if (*cancelled > 0) {
    print_line(msg("cli.ai_cli.ocr_tasks_canceled", {{"count", std::to_string(*cancelled)}}));
  } else {
    print_line(msg("cli.ai_cli.no_cancelable_ocr_tasks", {{"target", *o.target}}));
  }
  return kExitOk;
}

// Shown in place of a run when an external provider was chosen without consent; the caller returns
// 2 right after it, so nothing has been submitted by then.
void print_boundary_notice(const providers::ProviderRecord& p, std::string_view model,
                           std::string_view endpoint) {
  print_line(text("cli.ai_cli.ocr_confirmation"));
  print_line(msg(kProviderLine, {{"provider_config_name", p.name}, {"model_name", model}}));
  print_line("endpoint: " + std::string(endpoint));
  print_line(text("cli.ai_cli.external_provider_data_boundary_warning"));
  print_line(text("cli.ai_cli.ocr_not_submitted_notice"));
}

std::string_view error_text(const ocr::ProcessingError& e) {
  // The cast carries the number over unchanged, so the two enums must keep the same values in
  // step. The vault error is passed as a pointer that is null when the failure did not come with
  // one.
  return ocr_error_message(static_cast<OcrErrorKind>(e.kind), e.vault ? &*e.vault : nullptr);
}

// The estimate block and the question; none to go on, else the exit code.
std::optional<int> estimate_and_ask(vault::Vault& vault, const std::vector<std::string>& ids,
                                    std::optional<std::size_t> skipped,
                                    const providers::ProviderRecord& p, std::string_view model) {
  std::uint64_t pages = 0;
  // Adds up per listed id, so an id given twice counts twice in the estimate.
  for (const auto& id : ids) pages += ocr::estimated_ocr_pages(vault, id);
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  const std::string count = std::to_string(ids.size());
  print_line("");
  print_line(paint("93;1", text("cli.ai_cli.batch_ocr_token_warning_title")));
  // A skipped count exists only for `--all`, where documents were filtered out; an explicit
  // `--batch` list has none.
  if (skipped) {
    print_line(msg("cli.ai_cli.ocr_documents_to_process_with_skipped",
                   {{"batch_doc_ids_count", count}, {"all_skipped_count", n(*skipped)}}));
  } else {
    print_line(msg("cli.ai_cli.ocr_documents_to_process", {{"batch_doc_ids_count", count}}));
  }
  print_line(msg("cli.ai_cli.ocr_image_pages_to_transcribe", {{"total_image_pages", n(pages)}}));
  // Each page is taken as 1200 to 1600 input and 300 to 800 output tokens, which add up to the
  // totals of 1500 and 2400. Totals are printed in full, the parts in thousands, where adding 500
  // before the division rounds to the nearest thousand. For 3 pages the totals are 4500 and 7200,
  // input is 4 to 5 thousand (4100 / 1000 and 5300 / 1000) and output 1 to 2 (1400 / 1000 and 2900
  // / 1000). Change a part and its total together.
  print_line(msg(kEstimateLine, {{"total_min", n(pages * 1500)},
                                 {"total_max", n(pages * 2400)},
                                 {"est_input_min", n((pages * 1200 + 500) / 1000)},
                                 {"est_input_max", n((pages * 1600 + 500) / 1000)},
                                 {"est_output_min", n((pages * 300 + 500) / 1000)},
                                 {"est_output_max", n((pages * 800 + 500) / 1000)}}));
  print_line(msg(kTargetLine, {{"provider_config_name", p.name}, {"model_name", model}}));
  print_line(text("cli.ai_cli.batch_ocr_vision_cost_warning"));
  return ask_before_run("cli.ai_cli.batch_ocr_noninteractive_requires_confirmation",
                        "cli.ai_cli.confirm_batch_ocr", "cli.ai_cli.batch_ocr_canceled");
}

// One line per document start, page and result.
ocr::OcrProgressSink batch_progress_lines() {
  // The callbacks capture nothing, so the sink can be returned by value without holding references
  // to anything local.
  ocr::OcrProgressSink sink;
  sink.document_started = [](std::size_t index, std::size_t total, std::string_view id) {
    print_line(
        msg("cli.ai_cli.batch_ocr_processing_document",
            {{"index", std::to_string(index)}, {"total", std::to_string(total)}, {"doc_id", id}}));
  };
  sink.page_started = [](std::string_view id, std::size_t page, std::size_t pages) {
    print_line(msg(
        "cli.ai_cli.batch_ocr_transcribing_page",
        {{"doc_id", id}, {"page", std::to_string(page)}, {"total_pages", std::to_string(pages)}}));
  };
  sink.document_finished = [](std::size_t, std::size_t, const ocr::OcrDocumentResult& r) {
    if (r.success) {
      print_line(msg("cli.ai_cli.batch_ocr_document_succeeded",
                     {{"doc_id", r.doc_id}, {"summary_version_id", r.version_id.value_or("")}}));
    } else {
      // A failed document gets a general text here, not its own error.
      print_line(
          msg("cli.ai_cli.batch_ocr_document_failed",
              {{"doc_id", r.doc_id}, {"summary_error", text("cli.error.processing_failed")}}));
    }
  };
  return sink;
}

}  // namespace

// Settles everything that can end the command early before any page is sent: pause and cancel,
// then provider, key and consent, then the choice of documents. Only after that does it split into
// a batch run or a single run, each with its own confirmation record. Most early exits return the
// code of the helper that has already printed the reason.
int process_ocr_command(const VaultHandle& handle, const common::SecretReader& secrets,
                        std::span<const std::string> words) {
  vault::Vault& vault = *handle;
  // Must come before the next line, which reads the first word without a check.
  if (words.empty()) return without_words(vault);
  // Recognised only as the first word; the option scan has no branch for it.
  if (words[0] == "--pause") return pause_queued_tasks(vault, ProcessingKind::Ocr);
  const ProcessingCommandOptions o = scan_processing_words(ProcessingKind::Ocr, words);
  if (o.cancel) return cancel_tasks(vault, o);

  auto provider = resolve_processing_provider(vault, ProcessingKind::Ocr, o.provider_name);
  if (!provider) return provider.error();
  const providers::ProviderRecord& p = *provider;
  // `--model` replaces the provider's own model for this run only; the stored record is not
  // touched.
  const std::string model = o.model_override.value_or(p.model_name);
  const std::string endpoint = p.endpoint.value_or("");

  // A model server on this machine or the local network may need no key and no consent.
  const bool private_host = http::is_private_host(endpoint);
  std::optional<std::string> key = read_provider_key(secrets, p);
  // A missing key stops the run only for a host that is not private.
  if (!key && !private_host) return report_missing_key(p);
  // Gives a private host without a stored key an empty string, so that both runs below can
  // dereference the key unconditionally.
  if (!key) key.emplace();
  const std::string boundary = private_host ? "local_host" : "external_provider";
  // `--batch` passes because its question comes later, after the estimate. `--all` does not pass
  // by itself: against an external host it needs `--confirm` or `--yes` here, and with `--confirm`
  // alone it still meets the batch question below.
  if (!private_host && !o.confirm && !o.yes && !o.batch) {
    print_boundary_notice(p, model, endpoint);
    return kExitUsage;
  }

  std::vector<std::string> ids = o.batch_ids;
  std::optional<std::size_t> skipped;
  if (o.all) {
    if (o.target || o.batch) {
      print_error_line(text("cli.ai_cli.all_incompatible_with_target_or_batch"));
      return kExitUsage;
    }
    auto docs = library::list_documents_with_sync(vault);
    if (!docs) {
      print_error_line(
          msg("cli.ai_cli.list_documents_failed", {{"error", vault_error_message(docs.error())}}));
      return kExitFailure;
    }
    ids.clear();
    for (const auto& d : *docs) {
      const std::string& s = d.document.content_status;
      // Without `--force` only failed documents and those waiting for recognition are taken; with
      // it every document is. Of 12 documents with 3 failed and 2 pending, 5 are run and 7 are
      // reported as skipped.
      if (o.force || s == "failed" || s == "pending_ocr") ids.push_back(d.document.id);
    }
    // Also reached when the vault holds no documents at all; the count in the message is then 0.
    if (ids.empty()) {
      print_line(msg("cli.ai_cli.all_documents_already_text_processed",
                     {{"all_docs_count", std::to_string(docs->size())}}));
      return kExitOk;
    }
    skipped = docs->size() - ids.size();
  }
  const bool batch = o.batch || o.all;

  std::string document_id;
  if (!batch) {
    if (!o.target) {
      if (output::interactive_console()) {
        if (auto code =
                open_full_screen_workbench(vault.path().string(), WorkbenchView::ProcessOcr))
          return *code;
      }
      print_error_line(text(kMissingTarget));
      return kExitUsage;
    }
    auto resolved = library::document_for_id_or_source(vault, *o.target);
    // The word may name a document or a source. When the lookup fails or finds nothing, the word
    // itself is used as the document id, and the run below has to deal with it.
    document_id = resolved && *resolved ? **resolved : *o.target;
  }
  if (o.force) {
    // Earlier tasks of the same documents are cancelled before new ones start. The results are
    // dropped on purpose, so a failed cancellation does not stop the run.
    if (batch) {
      for (const auto& id : ids) (void)library::cancel_processing_tasks(vault, id);
    } else {
      (void)library::cancel_processing_tasks(vault, document_id);
    }
  }

  ocr::OcrRunContext context;
  context.vault = handle;
  context.default_effort = configured_thinking_default();
  context.recognize = chat::vision_page_recognizer();
  const bool colours = output::color_enabled();
  auto tag = [&](std::string_view code, std::string_view key) {
    return colours ? paint(code, text(key)) : text(key);
  };

  if (batch) {
    // `--yes` skips the estimate together with the question, so a scripted batch prints neither.
    if (!o.yes) {
      if (auto stop = estimate_and_ask(vault, ids, skipped, p, model)) return *stop;
    }
    // The fields are filled by position, so their order must follow the struct. A batch has no
    // single document to name and uses its size instead: five ids give "batch_5".
    const ocr::OcrConfirmation confirmation{p.name,
                                            model,
                                            endpoint,
                                            boundary,
                                            "batch_" + std::to_string(ids.size()),
                                            common::new_uuid_v4(),
                                            confirmation_time_now()};
    print_line(msg("cli.ai_cli.batch_ocr_started",
                   {{"batch_doc_ids_count", std::to_string(ids.size())}, {"model_name", model}}));
    const ocr::OcrProgressSink sink = batch_progress_lines();
    // The context keeps only a pointer, so the sink must live until the batch run has returned.
    context.progress = &sink;
    const ocr::OcrBatchResult r =
        ocr::run_batch_ocr(context, ids, endpoint, *key, model, confirmation, o.resume);
    print_line(
        msg("cli.ai_cli.batch_ocr_summary", {{"result_total", std::to_string(r.total)},
                                             {"result_succeeded", std::to_string(r.succeeded)},
                                             {"result_failed", std::to_string(r.failed)}}));
    // One failed document is enough for exit 1, even if all the others succeeded.
    return r.failed > 0 ? kExitFailure : kExitOk;
  }

  // Same record as for a batch, but tied to the one document id. No progress sink is set on this
  // path; the printer below shows activity instead.
  const ocr::OcrConfirmation confirmation{p.name,
                                          model,
                                          endpoint,
                                          boundary,
                                          document_id,
                                          common::new_uuid_v4(),
                                          confirmation_time_now()};
  output::ProgressPrinter progress = output::spawn_progress_printer(
      msg("cli.ai_cli.ocr_processing_document",
          {{"model_name", model}, {"resolved_doc_id", document_id}}));
  auto r = ocr::run_document_ocr(context, document_id, endpoint, *key, model, confirmation);
  // Stopped before the result is looked at, so that neither the success nor the failure lines mix
  // with the progress display.
  progress.stop();
  if (!r) {
    const std::string error(error_text(r.error()));
    // A failure is reported twice: a tagged line with the document id on standard output, and a
    // log line on standard error.
    print_line(tag("91;1", "cli.ai_cli.clean_failed_tag") + " " + document_id + ": " + error);
    print_error_line(msg("cli.ai_cli.ocr_failed_log.ocr_failed_e", {{"error", error}}));
    return kExitFailure;
  }
  // The version id is optional even on success; the message then shows an empty place.
  const std::string version = r->version_id.value_or("");
  const std::string pages = std::to_string(r->pages_processed);
  print_line(msg("cli.ai_cli.ocr_document_success_details",
                 {{"tag", tag("92;1", "cli.ai_cli.ocr_success_status")},
                  {"resolved_doc_id", document_id},
                  {"ver_id", version},
                  {"summary_pages_processed", pages}}));
  print_line(msg(
      kCompletedLog,
      {{"resolved_doc_id", document_id}, {"ver_id", version}, {"summary_pages_processed", pages}}));
  return kExitOk;
}

}  // namespace lorvex::cli::commands
