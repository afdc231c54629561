/*
 * Backs both processing commands with the steps around a run: it reads their words into options,
 * finds the provider record, reads that record's key and puts the yes/no question. A handler scans
 * first, because the scanned name decides which provider is looked up, and the key lookup then
 * needs the id of the record found. The provider lookup and the question print their own messages
 * and hand back an exit code for the caller to return. The key read stays silent, since `process
 * ocr` can go on without a key. The functions share no state; vault, secret reader and kind arrive
 * as arguments.
 */
#include "cli/commands/process_frame.h"

#include <chrono>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/number_words.h"
#include "cli/output/terminal.h"
#include "infra/config/config_load.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/source_import.h"
#include "infra/library/source_operations.h"
#include "infra/providers/provider_store.h"

namespace lorvex::cli::commands {

ProcessingCommandOptions scan_processing_words(ProcessingKind kind,
                                               std::span<const std::string> words) {
  ProcessingCommandOptions o;
  const bool ocr = kind == ProcessingKind::Ocr;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // False on the last word, so no value branch can read past the end of the span.
    const bool has_value = i + 1 < words.size();
    if (w == "-y" || w == "--yes") {
      o.yes = true;
    } else if (w == "-a" || w == "-all" || w == "--all") {
      o.all = true;
    } else if (w == "-f" || w == "--force") {
      o.force = true;
    } else if (w == "--confirm") {
      o.confirm = true;
    } else if (w == "--resume") {
      o.resume = true;
    } else if (w == "--batch") {
      o.batch = true;
      // Looks one word ahead and consumes it only when it is an id, so the option that ends the
      // list is still scanned by the outer loop. `--batch d1 d2 --yes` gives the ids d1 and d2 and
      // then sets yes, while `-y` in that place would be collected as a third id.
      while (i + 1 < words.size()) {
        const std::string& next = words[i + 1];
        if (next.size() >= 2 && next.starts_with("--")) break;
        o.batch_ids.push_back(next);
        ++i;
      }
    } else if (w == "--provider" && has_value) {
      // Stepping over the value keeps it from being scanned again as an option or taken as the
      // target.
      o.provider_name = words[++i];
    } else if (ocr && w == "--model" && has_value) {
      o.model_override = words[++i];
    } else if (ocr && w == "--cancel") {
      o.cancel = true;
    } else if (!ocr && w == "--asset" && has_value) {
      o.asset_ids.push_back(words[++i]);
    } else if (!w.starts_with("--") && !o.target && !o.batch) {
      // The first free word wins; later ones leave the target unchanged.
      o.target = w;
    }
  }
  return o;
}

int pause_queued_tasks(vault::Vault& vault, ProcessingKind kind) {
  const bool ocr = kind == ProcessingKind::Ocr;
  auto paused = library::pause_queued_processing_tasks(vault, ocr ? "ocr" : "clean");
  if (!paused) return kExitFailure;
  output::print_line(i18n::format_message(
      ocr ? "cli.ai_cli.paused_ocr_tasks_count" : "cli.ai_cli.paused_clean_task_count",
      {{"count", std::to_string(*paused)}}));
  return kExitOk;
}

std::expected<providers::ProviderRecord, int> resolve_processing_provider(
    vault::Vault& vault, ProcessingKind kind, const std::optional<std::string>& name) {
  auto found = name ? providers::get_provider_config(vault, *name)
                    : providers::get_active_provider_config(vault, "chat");
  // Two layers are unwrapped here: the outer one fails on a database error, the inner one is empty
  // when no provider matches. They end in different exit codes, so they are tested apart.
  if (!found) {
    output::print_error_line(i18n::format_message("cli.ai_cli.database_error",
                                                  {{"error", vault_error_message(found.error())}}));
    return std::unexpected(kExitFailure);
  }
  if (!*found) {
    if (!name) {
      output::print_error_line(
          std::string(i18n::message_text("cli.ai_cli.active_provider_not_configured")));
    } else {
      output::print_error_line(i18n::format_message(
          kind == ProcessingKind::Ocr ? "cli.ai_cli.provider_named_not_found"
                                      : "cli.ai_cli.provider_not_found.provider_name_not_found",
          {{"name", *name}}));
    }
    return std::unexpected(kExitUsage);
  }
  return std::move(**found);
}

std::optional<std::string> read_provider_key(const common::SecretReader& secrets,
                                             const providers::ProviderRecord& provider) {
  // Entries are keyed by the provider's id, not by its display name.
  auto read = secrets.read_secret(common::kProviderSecretService, provider.id);
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

int report_missing_key(const providers::ProviderRecord& provider) {
  output::print_error_line(
      i18n::format_message("cli.ai_cli.provider_api_key_missing_os_credential_store",
                           {{"provider_config_name", provider.name}}));
  return kExitMissingKey;
}

config::ThinkingEffort configured_thinking_default() {
  auto loaded = config::load_global_config();
  return loaded ? loaded->provider.thinking_default : config::ThinkingEffort::Off;
}

std::optional<int> ask_before_run(std::string_view refusal, std::string_view prompt,
                                  std::string_view declined) {
  // Checked before asking, so a script in a pipe gets the refusal and exit 2 instead of waiting
  // for an answer.
  if (!output::interactive_console()) {
    output::print_error_line(std::string(i18n::message_text(refusal)));
    return kExitUsage;
  }
  switch (ask_yes_no(std::string(i18n::message_text(prompt)))) {
    case AnswerRead::Yes:
      return std::nullopt;
    case AnswerRead::Failed:
      output::print_line(std::string(i18n::message_text("cli.ai_cli.operation_canceled")));
      return kExitUsage;
    case AnswerRead::No:
      // Only a clear no leaves the switch; it counts as a normal end, hence exit 0 below.
      break;
  }
  output::print_line(std::string(i18n::message_text(declined)));
  return kExitOk;
}

std::string confirmation_time_now() {
  // The tick of the system clock differs between platforms, so it is converted to nanoseconds
  // before formatting.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return library::rfc3339_utc(nanos);
}

}  // namespace lorvex::cli::commands
