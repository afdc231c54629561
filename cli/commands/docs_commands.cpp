// Document list, view and versions: see docs_commands.h.
#include "cli/commands/docs_commands.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/full_screen_openers.h"
#include "cli/commands/number_words.h"
#include "cli/commands/warning_texts.h"
#include "cli/output/labels.h"
#include "cli/output/table.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_sync_list.h"
#include "infra/library/version_view.h"

namespace lorvex::cli::commands {
namespace {

using output::ColumnAlign;
using output::print_error_line;
using output::strip_control_chars;

using i18n::text;

// Compact JSON as stored values are shown; invalid UTF-8 inside is replaced, never thrown.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Puts the separator only between parts: {"a", "b"} with ", " gives "a, b", one part comes back
// unchanged, and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::size_t docs_title_width(std::size_t columns) {
  // The comparison guards an unsigned subtraction: at 40 columns, 40 - 60 would wrap to a huge
  // number and the clamp would then choose 65 for a narrow terminal.
  const std::size_t over = columns > 60 ? columns - 60 : 0;
  // 80 columns leave 20 and give 45, 120 leave 60 and give 60, and 200 leave 140 and give 65.
  return std::clamp<std::size_t>(over, 45, 65);
}

// Loads the whole list before printing, then writes the table and a line of totals. Only the first
// argument is used; further ones merely keep the command out of the full-screen view.
int docs_list(std::span<const std::string> arguments) {
  if (arguments.empty()) {
    print_error_line(text("cli.commands.docs.docs_list_usage"));
    return kExitUsage;
  }
  if (arguments.size() == 1 && output::interactive_console()) {
    // An empty result means no full-screen view ran, and the command goes on to the plain table;
    // otherwise the view's exit code is final.
    if (auto code = open_full_screen_workbench(arguments[0], WorkbenchView::DocsList)) return *code;
  }
  auto opened = open_command_vault(arguments[0]);
  if (!opened) return opened.error();
  auto docs = library::list_documents_with_sync(**opened);
  if (!docs) {
    print_error_line(i18n::format_message("cli.commands.docs.list_documents_failed",
                                          {{"error", vault_error_message(docs.error())}}));
    return kExitFailure;
  }
  // An empty vault is a success: it gets a box with a tip instead of a table with no rows.
  if (docs->empty()) {
    output::write_and_flush(
        output::render_title_box(text("cli.commands.docs.no_readable_documents"),
                                 text("cli.commands.docs.parse_imported_files_tip")));
    return kExitOk;
  }
  // The same width goes to the column and to `fit_cell`, so a title is already cut to its column
  // when the table is laid out.
  const std::size_t title_width = docs_title_width(output::terminal_size().columns);
  output::Table table;
  table.columns = {
      {std::nullopt, "#", ColumnAlign::Center},
      {std::nullopt, text("cli.commands.docs.document_id"), ColumnAlign::Left},
      {title_width, text("cli.commands.docs.document_title"), ColumnAlign::Left},
      {std::nullopt, text("cli.commands.docs.current_status"), ColumnAlign::Left},
  };
  // `failed`, `ocr` and `local` split the list without overlap, so together they equal the number
  // of documents.
  std::size_t n = 0, failed = 0, ocr = 0, local = 0;
  for (const auto& row : *docs) {
    const auto& doc = row.document;
    output::add_row(table, {std::to_string(++n), doc.id, output::fit_cell(doc.title, title_width),
                            output::document_status_label(doc.content_status)});
    if (doc.content_status == "failed") {
      ++failed;
    } else if (doc.content_status == "pending_ocr") {
      ++ocr;
    } else {
      // Every status other than `failed` and `pending_ocr` lands here, including one this code
      // doesn't know, so no document drops out of the totals.
      ++local;
    }
  }
  output::write_and_flush(output::render_table(table));
  // The total and the `local` count are shown even when they are zero; the other two appear only
  // when there is something to report. Ten documents with two awaiting OCR and one failed give 10,
  // 7, 2 and 1.
  std::vector<std::string> parts = {
      i18n::format_message("cli.commands.docs.documents_found_total",
                           {{"docs_count", std::to_string(docs->size())}}),
      i18n::format_message("cli.commands.docs.documents_draft_count",
                           {{"draft_cnt", std::to_string(local)}}),
  };
  if (ocr > 0) {
    parts.push_back(i18n::format_message("cli.commands.docs.documents_pending_ocr_count",
                                         {{"ocr_cnt", std::to_string(ocr)}}));
  }
  if (failed > 0) {
    parts.push_back(i18n::format_message("cli.commands.docs.documents_failed_count",
                                         {{"failed_cnt", std::to_string(failed)}}));
  }
  output::write_and_flush(output::format_hint(join(parts, " \u2502 ")));
  return kExitOk;
}

// Accepts two forms: vault and document, or those two followed by `--version` and a number. The
// vault alone is accepted only where the full-screen view can take over.
int docs_view(std::span<const std::string> arguments) {
  const auto usage = [] {
    print_error_line(text("cli.commands.docs.docs_view_usage"));
    return kExitUsage;
  };
  // Stays empty when no version was asked for, and `read_version` receives it in that state.
  std::optional<std::int64_t> version_no;
  // The option counts only as the third of exactly four arguments. Any other place or count falls
  // through to the usage error.
  if (arguments.size() == 4 && arguments[2] == "--version") {
    // Parsing as signed lets -1 be read as a number and rejected by the range check, with the same
    // message as 0 or plain text.
    auto n = parse_signed_decimal(arguments[3]);
    if (!n || *n < 1) {
      print_error_line(text("cli.commands.docs.version_must_be_positive"));
      return kExitUsage;
    }
    version_no = *n;
  } else if (arguments.size() == 1 && output::interactive_console()) {
    if (auto code = open_full_screen_workbench(arguments[0], WorkbenchView::DocsView)) return *code;
    // Reached when no full-screen view ran: without a document id there is nothing to print.
    return usage();
  } else if (arguments.size() != 2) {
    return usage();
  }
  auto opened = open_command_vault(arguments[0]);
  if (!opened) return opened.error();
  vault::Vault& vault = **opened;
  const std::string& document_id = arguments[1];
  auto view = library::read_version(vault, document_id, version_no);
  // The brief is read only if the version was. Otherwise it takes over the version's error, so
  // after this statement `brief` holds an error whenever either read failed.
  auto brief =
      view ? library::get_document_brief(vault, document_id)
           : std::expected<library::DocumentBrief, vault::VaultError>(std::unexpect, view.error());
  if (!view || !brief) {
    // Reading `brief.error()` is valid for both failures because the version's error was copied
    // into it above.
    print_error_line(i18n::format_message("cli.commands.docs.document_view_failed",
                                          {{"error", vault_error_message(brief.error())}}));
    return kExitFailure;
  }
  // The whole view is collected here and written once at the end, after both library reads have
  // succeeded.
  std::string out;
  const auto line = [&](std::string_view s) {
    out += s;
    out += '\n';
  };
  line("document_id: " + document_id);
  // Titles, kinds, paths, asset names and the text itself come from stored documents, so control
  // characters are stripped before they reach the terminal.
  line("title: " + strip_control_chars(brief->title));
  line("status: " + brief->content_status);
  line("versions_count: " + std::to_string(view->versions.size()));
  for (const auto& v : view->versions) {
    line(i18n::format_message("cli.commands.docs.version_kind_created_at",
                              {{"v_version_no", std::to_string(v.version_no)},
                               {"v_kind", strip_control_chars(v.kind)},
                               {"v_created_at", v.created_at}}));
  }
  if (!view->source_paths.empty()) {
    line(i18n::format_message(
        "cli.commands.docs.source_locations",
        {{"view_source_locations_join", strip_control_chars(join(view->source_paths, ", "))}}));
  }
  // Only an empty array counts as no location. Any other JSON value, an object or null included,
  // is printed in compact form.
  if (!(view->source_location->is_array() && view->source_location->empty())) {
    line("source_spans: " + strip_control_chars(compact_json(*view->source_location)));
  }
  for (const auto& asset : view->assets) {
    line(i18n::format_message(
        "cli.commands.docs.asset_metadata",
        {{"asset_id", asset.id},
         {"asset_name", strip_control_chars(asset.name)},
         {"asset_mime", asset.mime},
         {"asset_source_location", strip_control_chars(compact_json(*asset.location))}}));
  }
  if (!view->warnings.empty()) {
    line(i18n::format_message(
        "cli.commands.docs.warnings_list",
        {{"view_warnings_join",
          strip_control_chars(join(warning_display_texts(view->warnings), ", "))}}));
  }
  // A fixed marker between the metadata lines and the document text, which runs from here to the
  // end of the output.
  line("--- content ---");
  line(strip_control_chars(view->markdown));
  output::write_and_flush(out);
  return kExitOk;
}

// Prints one row per version in the order the library lists them. Both the "latest" mark and the
// initial-parse label depend on that order being oldest first.
int docs_versions(std::span<const std::string> arguments) {
  if (arguments.size() < 2) {
    print_error_line(text("cli.commands.docs.docs_versions_usage"));
    return kExitUsage;
  }
  auto opened = open_command_vault(arguments[0]);
  if (!opened) return opened.error();
  auto versions = library::list_document_versions(**opened, arguments[1]);
  if (!versions) {
    print_error_line(i18n::format_message("cli.commands.docs.list_document_versions_failed",
                                          {{"error", vault_error_message(versions.error())}}));
    return kExitFailure;
  }
  // Besides giving a friendlier message, this return protects the `back()` call below, which needs
  // at least one version.
  if (versions->empty()) {
    output::write_and_flush(
        output::render_title_box(text("cli.commands.docs.no_document_version_history"),
                                 text("cli.commands.docs.document_initial_version_tip")));
    return kExitOk;
  }
  output::Table table;
  table.columns = {
      {std::nullopt, text("cli.commands.docs.version_number"), ColumnAlign::Center},
      {std::nullopt, text("cli.commands.docs.version_id"), ColumnAlign::Left},
      {std::nullopt, text("cli.commands.docs.version_type"), ColumnAlign::Left},
      {std::nullopt, text("cli.commands.docs.created_at"), ColumnAlign::Left},
  };
  // The number is kept, not the position, so the loop can recognise the latest row by its own
  // field.
  const std::int64_t last = versions->back().version_no;
  // Only the first parsed version is the initial parse; a later one came from importing or
  // parsing the file again.
  bool parsed_before = false;
  // For parsed, ai_cleaned, parsed, the labels are initial parse, AI cleaned and reparse, and the
  // third is also marked as the latest.
  for (const auto& v : *versions) {
    const std::string kind = strip_control_chars(v.kind);
    // The starting label is the stored kind itself, so a kind none of the branches knows is still
    // shown under its own name.
    std::string label = kind;
    if (kind == "parsed") {
      label =
          text(parsed_before ? "cli.table.revision_reparse" : "cli.table.revision_initial_parse");
      // Set after the label is chosen, so the first parsed version sees false and each later one
      // sees true. Other kinds in between don't change it.
      parsed_before = true;
    } else if (kind == "ai_cleaned") {
      label = text("cli.table.revision_ai_cleaned");
    } else if (kind == "human_reviewed") {
      label = text("cli.table.revision_human_reviewed");
    }
    // A lone version gets no mark, since there is no older one to tell it from. The mark wraps the
    // label already chosen, so the kind stays visible.
    if (versions->size() > 1 && v.version_no == last) {
      label = i18n::format_message("cli.table.revision_current_latest", {{"base", label}});
    }
    output::add_row(table, {"v" + std::to_string(v.version_no), v.id, label, v.created_at});
  }
  output::write_and_flush(output::render_table(table));
  output::write_and_flush(output::format_hint(i18n::format_message(
      "cli.commands.docs.document_historical_versions_count",
      {{"doc_id", arguments[1]}, {"versions_count", std::to_string(versions->size())}})));
  return kExitOk;
}

}  // namespace lorvex::cli::commands
