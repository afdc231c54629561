// Document search: see docs_search.h. The search itself is the library's.
#include "cli/commands/docs_search.h"

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_search.h"

namespace lorvex::cli::commands {

// Runs one search from arguments to printed result: it opens the vault named by the first
// argument, passes the second to the library's search and turns the hits into text. All result
// text gathers in one string, written once at the end, so a failed open or search returns its exit
// code before a hit is printed.
int docs_search(std::span<const std::string> arguments) {
  // Exactly two arguments are read, so a term that contains spaces has to arrive as one argument.
  if (arguments.size() < 2) {
    output::print_error_line(i18n::message_text("cli.commands.docs.docs_search_usage"));
    return kExitUsage;
  }
  auto opened = open_command_vault(arguments[0]);
  if (!opened) return opened.error();
  auto& vault = **opened;
  const auto fail = [](const vault::VaultError& error) {
    output::print_error_line(i18n::format_message("cli.commands.docs.docs_search_failed",
                                                  {{"error", vault_error_message(error)}}));
    return kExitFailure;
  };
  auto hits = library::search_documents(vault, arguments[1]);
  if (!hits) return fail(hits.error());
  std::string out;
  // Title and excerpt are document text, so their control characters are stripped before they
  // reach the console.
  for (const auto& hit : *hits) {
    const auto& doc = hit.document.document;
    out += i18n::format_message("cli.commands.docs.docs_search_hit",
                                {{"hit_document_id", doc.id},
                                 {"hit_document_title", output::strip_control_chars(doc.title)},
                                 {"hit_document_status", doc.content_status},
                                 {"hit_push_status", "unpushed"},
                                 {"hit_position", std::to_string(hit.position)},
                                 {"hit_excerpt", output::strip_control_chars(hit.excerpt)}});
    out += '\n';
  }
  // No hits is a success too: the loop adds nothing, the total reads 0 and the exit code is
  // kExitOk.
  out += i18n::format_message("cli.commands.docs.docs_search_total_hits",
                              {{"hits_count", std::to_string(hits->size())}});
  out += '\n';
  output::write_and_flush(out);
  return kExitOk;
}

}  // namespace lorvex::cli::commands
