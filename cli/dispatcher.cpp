// The one-shot dispatcher and the help text: see dispatcher.h.
#include "cli/dispatcher.h"

#include <stdio.h>

#include "cli/command_table.h"
#include "cli/commands/command_vault.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "core/base/utf8.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_error.h"
#include "infra/config/config_load.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/i18n/language.h"

namespace lorvex::cli {
namespace {

// Looks up a help text by the last part of its key; "docs_rm_exit" reads
// "cli.repl.grammar.docs_rm_exit". The result is an owned string, so callers can append it or join
// it to others.
std::string grammar(std::string_view name) {
  std::string key = "cli.repl.grammar.";
  key += name;
  return std::string(i18n::message_text(key));
}

// The notes printed after the rows of one area, in order.
std::string area_notes(std::string_view area) {
  std::string out;
  // Appends the texts in the given order and puts nothing between them, so any line break has to
  // be part of the catalog text itself.
  const auto add = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) out += grammar(name);
  };
  if (area == "docs") {
    add({"docs_category_notes", "docs_category_local_only", "docs_category_confirm",
         "docs_category_tui", "docs_rm_interactive_notes", "launch_docs_rm_manager",
         "docs_rm_select_and_filter", "docs_rm_toggle_or_clear_selection",
         "docs_rm_confirm_options", "docs_rm_exit"});
  } else if (area == "model") {
    add({"model_multimodal_config_notes", "configure_text_and_vision_models",
         "public_vision_model_example"});
    // The literal command lines bring their own leading newline and indentation. They belong under
    // the catalog text added just before them, so the two have to be moved together.
    out +=
        "\n      model add qwen_vl --type openai_compatible --endpoint "
        "https://dashscope.aliyuncs.com/compatible-mode/v1 --model qwen-vl-max --key <API_KEY>";
    out +=
        "\n      model add gpt4o --type openai_compatible --endpoint https://api.openai.com/v1 "
        "--model gpt-4o --key <API_KEY>";
    add({"local_private_multimodal_model_example"});
    out +=
        "\n      model add ollama_vl --type openai_compatible --endpoint "
        "http://127.0.0.1:11434/v1 --model qwen2.5-vl:7b";
    add({"model_management_switching", "model_list_description", "model_select_description",
         "model_test_description", "model_exit_codes"});
  } else if (area == "config") {
    add({"config_settings_visual_management_notes", "launch_config_settings_tui",
         "config_toggle_or_edit_values", "config_switch_groups",
         "config_navigate_and_inspect_status", "config_exit_and_autosave"});
  } else if (area == "process") {
    add({"process_ocr_local_vision_notes", "ocr_local_transcription_description",
         "single_document_ocr_heading"});
    out +=
        "\n      process ocr <doc_id|source_id> [--provider <name>] [--model <name>] [--confirm]";
    add({"ocr_temporary_provider_tip", "batch_full_ocr_heading"});
    out += "\n      process ocr --batch <doc_ids...> [--provider <name>] [--yes]";
    out += "\n      process ocr --all [--provider <name>] [--force] [--yes]";
    add({"full_ocr_confirmation_tip", "task_cancel_troubleshooting_heading",
         "jobs_cancel_description", "vision_model_error_tip", "process_exit_codes"});
  } else if (area == "account" || area == "wiki" || area == "jobs") {
    // These three areas share one note. An area matched by no branch returns an empty string,
    // which adds nothing to the help.
    add({"collaboration_exit_codes"});
  }
  return out;
}

}  // namespace

// Returns nothing on success and the description of the configuration error otherwise. The
// language is applied only after a successful load, so on failure the messages stay in the
// language that was already active.
std::optional<std::string> message_language_failure() {
  auto config = config::load_global_config();
  if (!config) return config::describe_config_error(config.error());
  i18n::apply_ui_language(config::ui_language_word(config->ui.language));
  return std::nullopt;
}

// The sense is reversed: true means that no failure was reported and the language has been
// applied.
bool init_message_language() { return !message_language_failure().has_value(); }

void print_language_failure(const std::string& reason) {
  // The configuration error itself is the news: the user has a file to mend, not a language
  // setting, so nothing is printed before the line that names the file and says what is wrong.
  const auto file = config::config_file_path();
  // Path and reason are escaped before they reach the terminal. If no path can be determined, the
  // plain file name stands in for it.
  output::print_error_line(i18n::format_message(
      "cli.i18n.config_file_unreadable",
      {{"path", file ? output::escape_name(file->string()) : std::string("config.toml")},
       {"reason", output::escape_name(reason)}}));
}

// With an area, prints that area's commands and its notes; without one, prints the commands of all
// areas and the general closing lines. An area that matches no row still gets its heading.
std::string print_help(std::optional<std::string_view> area) {
  std::string out;
  if (area) {
    out = i18n::format_message("cli.repl.grammar.commands_area_session_note", {{"area", *area}});
  } else {
    out = grammar("commands_session_help_note");
  }
  for (const auto& row : command_table()) {
    // Rows that are not listed are left out of the help only; dispatch_command does not look at
    // this flag and still runs them.
    if (!row.listed || (area && row.area != *area)) continue;
    // Each usage variant gets its own line, starting with the area and, if there is one, the
    // subcommand. A row without variants adds no line.
    for (const auto& variant : row.usage) {
      out += "\n  ";
      out += row.area;
      if (!row.sub.empty()) {
        out += ' ';
        out += row.sub;
      }
      append_usage_variant(out, variant);
    }
  }
  if (area) {
    out += area_notes(*area);
  } else {
    out += "\n  " + grammar("settings_command_help");
    out += "\n  " + grammar("help_area_command");
    out += "\n  exit|quit";
    out += grammar("multimodal_help_tips");
  }
  return out;
}

// Runs one command and returns its exit code. The language is set up first, so that later
// messages, usage text included, appear in the configured one.
int dispatch_command(std::span<const std::string> arguments) {
  if (auto failure = message_language_failure()) {
    // The failure is printed even for the two exempt commands, which then carry on. For everything
    // else it comes before the usage checks, so an empty command line with an unreadable
    // configuration gives kExitFailure, not kExitUsage.
    print_language_failure(*failure);
    // These two need no configuration: the path to find the broken file, and the vault check.
    const bool needs_no_config =
        arguments.size() >= 2 && ((arguments[0] == "config" && arguments[1] == "path") ||
                                  (arguments[0] == "vault" && arguments[1] == "check"));
    if (!needs_no_config) return commands::kExitFailure;
  }
  if (arguments.empty()) {
    print_command_list();
    return commands::kExitUsage;
  }
  // Arguments are compared byte for byte and passed on as UTF-8 text; one that is not valid
  // UTF-8 cannot name a command or a path we could report, so it is a usage error.
  for (const auto& a : arguments) {
    if (!base::is_valid_utf8(a)) {
      print_command_list();
      return commands::kExitUsage;
    }
  }
  const auto table = command_table();
  // Two-word commands are tried first, so a row with a matching subcommand wins over a row that
  // names the area alone, wherever they stand in the table.
  if (arguments.size() >= 2) {
    for (const auto& row : table) {
      if (row.area == arguments[0] && row.sub == arguments[1]) {
        // The first span starts at the subcommand, the second after it: for "docs rm 12" they hold
        // "rm", "12" and just "12". Both are views into `arguments`, which must outlive the
        // handler call.
        const CommandInvocation inv{arguments[0], row.sub, arguments.subspan(1),
                                    arguments.subspan(2)};
        return row.handler(inv);
      }
    }
  }
  // Reached when no subcommand matched, including when the second word is unknown. That word is
  // then passed to the area's own handler as its first argument.
  for (const auto& row : table) {
    if (row.area == arguments[0] && row.sub.empty()) {
      // There is no subcommand to skip here, so both spans start right after the area.
      const CommandInvocation inv{arguments[0], row.sub, arguments.subspan(1),
                                  arguments.subspan(1)};
      return row.handler(inv);
    }
  }
  // Neither form matched, so the command list is shown and the result is a usage error, as for an
  // empty command line.
  print_command_list();
  return commands::kExitUsage;
}

}  // namespace lorvex::cli
