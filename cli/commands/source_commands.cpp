// Source list, retry and ignore: see source_commands.h.
//
// `source list` on an interactive console opens the full-screen workbench on its Sources tab; in
// a pipe it prints the table.
#include "cli/commands/source_commands.h"

#include <algorithm>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/full_screen_openers.h"
#include "cli/output/labels.h"
#include "cli/output/table.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_reads.h"
#include "infra/library/source_status.h"

namespace lorvex::cli::commands {
namespace {

using output::ColumnAlign;
using output::print_error_line;
using output::print_line;
using vault::VaultError;

using i18n::text;

}  // namespace

// Gives the path column what the terminal has beyond 80 columns, held between 20 and 42. At 80
// columns or fewer the result is 20, at 110 it is 30, and from 122 on it stays 42. The comparison
// comes before the subtraction because the type is unsigned and a narrow terminal would otherwise
// wrap round to a huge width.
std::size_t source_path_width(std::size_t columns) {
  const std::size_t over = columns > 80 ? columns - 80 : 0;
  return std::clamp<std::size_t>(over, 20, 42);
}

// The first argument is the vault. The workbench receives it as given and is tried before this
// function opens the vault itself, so the table is also the fallback when the workbench returns no
// code.
int source_list(std::span<const std::string> arguments) {
  if (arguments.empty()) {
    print_error_line(text("cli.commands.source.source_list_usage"));
    return kExitUsage;
  }
  if (output::interactive_console()) {
    if (auto code = open_full_screen_workbench(arguments[0], WorkbenchView::SourceList)) {
      return *code;
    }
  }
  auto opened = open_command_vault(arguments[0]);
  if (!opened) return opened.error();
  auto rows = library::list_sources_with_status(**opened);
  if (!rows) {
    print_error_line(i18n::format_message("cli.commands.source.list_sources_failed",
                                          {{"error", vault_error_message(rows.error())}}));
    return kExitFailure;
  }
  // An empty list is a normal result: a box with a hint replaces the table and the exit code is 0.
  if (rows->empty()) {
    output::write_and_flush(
        output::render_title_box(text("cli.commands.source.no_imported_sources_in_current_vault"),
                                 text("cli.commands.source.tip_scan_and_import_documents")));
    return kExitOk;
  }
  const std::size_t path_width = source_path_width(output::terminal_size().columns);
  output::Table table;
  // Only the path column has a set width. The cells added per row below must follow this order.
  table.columns = {
      {std::nullopt, "#", ColumnAlign::Center},
      {std::nullopt, text("cli.commands.source.source_file_id"), ColumnAlign::Left},
      {path_width, text("cli.commands.source.filename_storage_path"), ColumnAlign::Left},
      {std::nullopt, text("cli.commands.source.format_type"), ColumnAlign::Center},
      {std::nullopt, text("cli.commands.source.status_column"), ColumnAlign::Left},
      {std::nullopt, text("cli.commands.source.content_fingerprint"), ColumnAlign::Left},
  };
  std::size_t n = 0;
  for (const auto& row : *rows) {
    // Only the first path of a source is shown. It is escaped before being fitted, so that the
    // width is measured on the text that is really printed; the placeholder goes through the same
    // fitting.
    const std::string path = row.paths.empty() ? text("cli.commands.source.no_path_placeholder")
                                               : output::escape_name(row.paths.front());
    // The counter is raised before use, so rows are numbered from 1.
    output::add_row(table,
                    {std::to_string(++n), row.id, output::fit_path(path, path_width),
                     output::source_format_label(row.media_type),
                     output::source_status_label(row.content_status, row.parsed, row.ignored),
                     output::short_id(row.source_hash)});
  }
  output::write_and_flush(output::render_table(table));
  output::write_and_flush(
      output::format_hint(i18n::format_message("cli.commands.source.source_files_found_summary",
                                               {{"sources_count", std::to_string(rows->size())}})));
  return kExitOk;
}

// Needs the vault and a source id. The source is parsed again within this call, and the document
// that results is printed as labelled lines; on a refusal only the error is printed, with exit 1.
int source_retry(std::span<const std::string> arguments) {
  if (arguments.size() < 2) {
    print_error_line(text("cli.commands.source.source_retry_usage"));
    return kExitUsage;
  }
  auto opened = open_command_vault(arguments[0]);
  if (!opened) return opened.error();
  vault::Vault& vault = **opened;
  const std::string& source_id = arguments[1];
  const auto fail = [](const VaultError& e) {
    print_error_line(i18n::format_message("cli.commands.source.source_retry_failed",
                                          {{"error", vault_error_message(e)}}));
    return kExitFailure;
  };
  // The mark goes first and stays gone even when the parse is refused.
  auto parsed = library::retry_source(vault, source_id);
  if (!parsed) return fail(parsed.error());
  print_line(text("cli.commands.source.source_retry_success"));
  print_line("document_id: " + parsed->id);
  // A title can come from the imported file, so control characters are removed before they could
  // act on the terminal.
  print_line("title: " + output::strip_control_chars(parsed->title));
  print_line("status: " + parsed->content_status);
  return kExitOk;
}

// Takes the same two arguments as retry but only marks the source and parses nothing. The source
// id appears in both the success and the failure message, so the output of several calls can be
// told apart.
int source_ignore(std::span<const std::string> arguments) {
  if (arguments.size() < 2) {
    print_error_line(text("cli.commands.source.source_ignore_usage"));
    return kExitUsage;
  }
  auto opened = open_command_vault(arguments[0]);
  if (!opened) return opened.error();
  const std::string& source_id = arguments[1];
  // The result lives only inside this statement, as nothing but its error is needed.
  if (auto r = library::ignore_source(**opened, source_id); !r) {
    print_error_line(i18n::format_message(
        "cli.commands.source.ignore_source_failed",
        {{"source_id", source_id}, {"error", vault_error_message(r.error())}}));
    return kExitFailure;
  }
  print_line(i18n::format_message("cli.commands.source.source_marked_ignored",
                                  {{"source_id", source_id}}));
  return kExitOk;
}

}  // namespace lorvex::cli::commands
