// The import report and the failure diagnosis: see import_report.h.
#include "cli/commands/import_report.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "cli/output/table.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_sync_list.h"

namespace lorvex::cli::commands {
namespace {

using output::ColumnAlign;
using output::print_error_line;
using output::print_line;
using output::Table;
using output::TableColumn;

// Prints the result of an import in stages: scanned files, scan totals, parse outcomes, batch
// totals and, if something failed, a diagnosis table. The scan totals are counted here from the
// outcomes, while the parse totals are taken from the batch as given. Each failure row is built by
// describe_failure, which finds the category of the failure kind and forms catalogue keys from the
// category name and the failure code. The result is 0 when neither stage counted a failure and 1
// otherwise.
std::string_view dash(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view("-");
}

std::string_view code_of(const SourceFailure& f) { return vault::import_failure_code_text(f.kind); }

// A zero stays a bare number even in colour, so that only counts that say something stand out.
// With colour, 3 becomes the prefix followed by a painted "3"; the prefix itself stays outside the
// paint.
std::string count_cell(std::uint64_t n, bool color, std::string_view prefix,
                       std::string_view code) {
  const std::string number = std::to_string(n);
  if (!color || n == 0) return number;
  return std::string(prefix) + output::paint(code, number);
}

// Changes A to Z only, without a locale, because the result becomes part of a message key.
std::string lower(std::string_view code) {
  std::string out(code);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// These words are parts of message keys and are not shown themselves. Renaming one requires
// renaming its label and advice keys in the catalogue.
std::string_view category_name(FailureCategory c) {
  switch (c) {
    case FailureCategory::Unreadable:
      return "unreadable";
    case FailureCategory::Unsafe:
      return "unsafe";
    case FailureCategory::Unsupported:
      return "unsupported";
    case FailureCategory::Content:
      return "content";
    case FailureCategory::Storage:
      return "storage";
    case FailureCategory::Lifecycle:
      return "lifecycle";
  }
  return "storage";
}

std::string text_of(const std::string& key) { return std::string(i18n::message_text(key)); }

}  // namespace

// The category decides which label and advice a failure gets. Size, column and parser limits are
// grouped with unsupported formats, so a file over a limit does not get the advice meant for empty
// or corrupt content. A kind matched by no case counts as Storage.
FailureCategory failure_category(SourceFailureKind kind) {
  using K = SourceFailureKind;
  switch (kind) {
    case K::SOURCE_READ_FAILED:
    case K::SOURCE_NAME_MISSING:
    case K::SOURCE_PATH_INVALID:
    case K::SOURCE_NOT_FOUND:
      return FailureCategory::Unreadable;
    case K::SOURCE_LINK_UNVERIFIED:
    case K::PROTECTED_SOURCE:
      return FailureCategory::Unsafe;
    case K::UNSUPPORTED_FORMAT:
    case K::SOURCE_TOO_LARGE:
    case K::PARSER_LIMIT:
    case K::TABLE_TOO_LARGE:
    case K::TABLE_TOO_MANY_COLUMNS:
    case K::TABLE_CELL_TOO_LONG:
      return FailureCategory::Unsupported;
    case K::PARSER_EMPTY:
    case K::PARSER_CORRUPT:
    case K::PARSER_ARCHIVE:
    case K::PARSER_ENCODING:
    case K::PARSER_FAILED:
      return FailureCategory::Content;
    case K::DB_ERROR:
    case K::LOCATION_ERROR:
    case K::SOURCE_DATA_NOT_FOUND:
    case K::BLOB_READ_ERROR:
    case K::COMMIT_ERROR:
    case K::DOCUMENT_SOURCE_NOT_FOUND:
    case K::STORAGE_ERROR:
      return FailureCategory::Storage;
    case K::SOURCE_IGNORED:
    case K::SOURCE_CHANGED:
      return FailureCategory::Lifecycle;
  }
  return FailureCategory::Storage;
}

// Label and advice are shared by a category, while the reason belongs to the single code. A kind
// in Unreadable with the code text X_Y uses "diagnosis.category.unreadable.label",
// "diagnosis.x_y.reason" and "diagnosis.category.unreadable.advice". A new kind therefore needs a
// reason text of its own, and the code is still shown in its original case.
FailureDiagnosis describe_failure(SourceFailureKind kind) {
  const std::string category(category_name(failure_category(kind)));
  const std::string_view code = vault::import_failure_code_text(kind);
  return FailureDiagnosis{
      text_of("diagnosis.category." + category + ".label"),
      std::string(code),
      text_of("diagnosis." + lower(code) + ".reason"),
      text_of("diagnosis.category." + category + ".advice"),
  };
}

// Gives the name column what remains after 65 columns, within 35 to 55: 80 columns give 35, 110
// give 45 and 200 give 55. The early return keeps the unsigned subtraction from wrapping to a huge
// width on a narrow console.
std::size_t diagnosis_name_width(std::size_t columns) {
  if (columns <= 65) return 35;
  return std::clamp<std::size_t>(columns - 65, 35, 55);
}

// Unsupported files alone do not make the result 1; only scan failures and the batch's failed
// count do.
int print_import_report(vault::Vault& vault, const std::vector<ScanOutcome>& scanned,
                        const BatchParseResult& batch, bool color) {
  // 1. One line per scanned file.
  std::uint64_t imported = 0, skipped = 0, scan_failed = 0;
  for (const auto& o : scanned) {
    // Tested before the failure, so an unsupported file counts as skipped and gets no line, even
    // if it also carries a failure.
    if (o.unsupported) {
      ++skipped;
      continue;
    }
    if (o.failure) {
      ++scan_failed;
      print_error_line(i18n::format_message(
          "cli.commands.source.scan_item_failed",
          {{"outcome_path", output::escape_name(o.path)}, {"err", code_of(*o.failure)}}));
      continue;
    }
    ++imported;
    print_line(i18n::format_message("cli.commands.source.source_scanned_ids",
                                    {{"outcome_path", output::escape_name(o.path)},
                                     {"sid", dash(o.source_id)},
                                     {"doc_id", dash(o.document_id)}}));
  }

  // 2. The scan summary.
  const auto title = [&](std::string_view key, std::string_view code) {
    const std::string_view text = i18n::message_text(key);
    return color ? output::paint(code, text) : std::string(text);
  };
  print_line("");
  print_line(title("cli.commands.source.local_source_scan_summary", "97;1"));
  Table scan_table;
  for (const char* key :
       {"cli.commands.source.total_discovered", "cli.commands.source.successfully_imported",
        "cli.commands.source.skipped_unsupported", "cli.commands.source.read_failures"}) {
    scan_table.columns.push_back(
        TableColumn{std::nullopt, std::string(i18n::message_text(key)), ColumnAlign::Center});
  }
  // Each outcome raised exactly one counter, so the last three cells add up to the first: 10 files
  // with 2 unsupported and 1 failed show 7 imported.
  output::add_row(
      scan_table,
      {std::to_string(scanned.size()), count_cell(imported, color, "\u2714 ", "92;1"),
       count_cell(skipped, color, "", "90"), count_cell(scan_failed, color, "\u2716 ", "91;1")});
  output::write_and_flush(output::render_table(scan_table));

  // 3. One line per parse outcome.
  const std::string total_text = std::to_string(batch.outcomes.size());
  std::size_t idx = 0;
  for (const auto& o : batch.outcomes) {
    // Incremented before use, so the first of three outcomes is shown as 1 of 3. Skipped and
    // failed outcomes take a number too.
    const std::string idx_text = std::to_string(++idx);
    // A failure outranks the skipped flag: an outcome with both is reported as failed.
    if (o.skipped && !o.failure) {
      print_line(i18n::format_message(
          "cli.commands.process.source_parse_skipped_already_parsed",
          {{"idx", idx_text}, {"total", total_text}, {"item_source_id", o.source_id}}));
    } else if (o.failure) {
      print_error_line(i18n::format_message("cli.commands.process.source_parse_failed",
                                            {{"idx", idx_text},
                                             {"total", total_text},
                                             {"item_source_id", o.source_id},
                                             {"err", code_of(*o.failure)}}));
    } else {
      // The title is the document's, which comes from a file name: shown as safely as a path,
      // so a line feed in it cannot forge a line of the report.
      const std::string title_text = o.title ? output::escape_name(*o.title) : std::string("-");
      print_line(i18n::format_message("cli.commands.process.source_parse_completed",
                                      {{"idx", idx_text},
                                       {"total", total_text},
                                       {"title", title_text},
                                       {"item_source_id", o.source_id},
                                       {"doc_id", dash(o.document_id)},
                                       {"status", dash(o.status)}}));
    }
  }

  // 4. The batch summary, or the note that there was nothing to parse.
  if (!batch.outcomes.empty()) {
    print_line("");
    print_line(title("cli.commands.process.batch_parse_summary_title", "97;1"));
    Table parse_table;
    for (const char* key :
         {"cli.commands.process.total_count", "cli.commands.process.successfully_parsed",
          "cli.commands.process.draft_status", "cli.commands.process.ocr_pending_status",
          "cli.commands.process.failed_count", "cli.commands.process.skipped_count"}) {
      parse_table.columns.push_back(
          TableColumn{std::nullopt, std::string(i18n::message_text(key)), ColumnAlign::Center});
    }
    output::add_row(
        parse_table,
        {std::to_string(batch.total), count_cell(batch.succeeded, color, "\u2714 ", "92;1"),
         count_cell(batch.draft, color, "", "92"),
         count_cell(batch.pending_ocr, color, "\u23f3 ", "93"),
         count_cell(batch.failed, color, "\u2716 ", "91;1"), std::to_string(batch.skipped)});
    output::write_and_flush(output::render_table(parse_table));
    print_line(
        i18n::format_message("cli.commands.process.batch_parse_complete",
                             {{"result_succeeded", std::to_string(batch.succeeded)},
                              {"result_draft_count", std::to_string(batch.draft)},
                              {"result_pending_ocr_count", std::to_string(batch.pending_ocr)},
                              {"result_failed", std::to_string(batch.failed)},
                              {"result_skipped", std::to_string(batch.skipped)}}));

    // The documents this run handled: a source skipped as already parsed was imported by an
    // earlier run, so a second import of unchanged files leaves nothing new uncategorized.
    std::unordered_set<std::string> documents;
    // The set counts a document once even if several outcomes name it. An outcome that failed but
    // has a document id is included.
    for (const auto& o : batch.outcomes) {
      if (o.document_id && !o.skipped) documents.insert(*o.document_id);
    }
    // With no document handled, the vault is not listed at all.
    if (!documents.empty()) {
      // The hint is an extra: if the listing fails, it is left out and the import's result does
      // not change.
      if (auto list = library::list_documents_with_sync(vault)) {
        std::size_t uncategorized = 0;
        for (const auto& row : *list) {
          const auto& doc = row.document;
          // The listing is not limited to this run, so the set keeps older uncategorized documents
          // out of the count.
          if (doc.category_name.empty() && documents.contains(doc.id)) ++uncategorized;
        }
        if (uncategorized > 0) {
          print_line(i18n::format_message("cli.commands.source.import_uncategorized_hint",
                                          {{"count", std::to_string(uncategorized)}}));
        }
      }
    }
  } else {
    print_line(i18n::message_text("cli.commands.process.no_sources_to_parse"));
  }

  // 5. The failure diagnosis.
  if (scan_failed == 0 && batch.failed == 0) return 0;
  print_line(title("cli.commands.process.failure_diagnosis_recommended_actions", "91;1"));
  // This limit holds for files and pipes too, unlike the widths of the code and text columns
  // below.
  const std::size_t name_width = diagnosis_name_width(output::terminal_size().columns);
  // On a terminal the explaining columns are kept narrow; written to a file or a pipe they are
  // never cut, so the cause and the advice stay whole sentences.
  const bool terminal = output::is_console(STDOUT_FILENO);
  const std::optional<std::size_t> code_width =
      terminal ? std::optional<std::size_t>(24) : std::nullopt;
  const std::optional<std::size_t> text_width =
      terminal ? std::optional<std::size_t>(35) : std::nullopt;
  Table diag;
  // The order of these six columns must match the order of the cells that the lambda below adds.
  diag.columns = {
      {std::nullopt, "#", ColumnAlign::Center},
      {name_width, std::string(i18n::message_text("cli.commands.process.filename_source_id")),
       ColumnAlign::Left},
      {std::nullopt, std::string(i18n::message_text("cli.commands.process.attribution_category")),
       ColumnAlign::Left},
      {code_width, std::string(i18n::message_text("cli.commands.process.failure_code")),
       ColumnAlign::Left},
      {text_width, std::string(i18n::message_text("cli.commands.process.technical_root_cause")),
       ColumnAlign::Left},
      {text_width, std::string(i18n::message_text("cli.commands.process.recommended_action")),
       ColumnAlign::Left},
  };
  // Shared by both loops through the capture, so numbering runs on: 2 scan failures and 3 parse
  // failures give rows 1 to 5.
  std::size_t number = 0;
  const auto add = [&](std::string_view name, const SourceFailure& failure) {
    const FailureDiagnosis d = describe_failure(failure.kind);
    // The name is shortened to the column's width before the row is added, by a function made for
    // paths, and not left to the table.
    output::add_row(diag, {std::to_string(++number), output::fit_path(name, name_width),
                           color ? output::paint("91", d.category_label) : d.category_label, d.code,
                           d.reason, color ? output::paint("93", d.advice) : d.advice});
  };
  for (const auto& o : scanned) {
    // Repeats the rule of the first loop, where unsupported wins over a failure, so that the scan
    // rows here match the scan failures counted there.
    if (o.failure && !o.unsupported) add(output::escape_name(o.path), *o.failure);
  }
  for (const auto& o : batch.outcomes) {
    if (o.failure)
      add(o.title ? std::string_view(*o.title) : std::string_view(o.source_id), *o.failure);
  }
  output::write_and_flush(output::render_table(diag));
  return 1;
}

}  // namespace lorvex::cli::commands
