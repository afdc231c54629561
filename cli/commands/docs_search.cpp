// Document search: see docs_search.h.
#include "cli/commands/docs_search.h"

#include <algorithm>
#include <vector>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/config/value_text.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_sync_list.h"

namespace lorvex::cli::commands {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

struct Hit {
  std::string id;
  std::string title;
  std::string status;
  std::size_t position = 0;
  std::string excerpt;
};

}  // namespace

std::string search_excerpt(std::string_view text, std::size_t m, std::size_t q) {
  const std::size_t length = text.size();
  if (length >= 97 && q < 64) {
    std::size_t start = m < 32 ? 0 : m - 32;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t end = std::min(m + q + 32, length);
    while (end < length && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
    std::string excerpt(text.substr(start, end - start));
    std::replace(excerpt.begin(), excerpt.end(), '\n', ' ');
    return excerpt;
  }
  return "[match at byte " + std::to_string(m) + "; open docs view to read content]";
}

int docs_search(std::span<const std::string> arguments) {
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
  const std::string_view query = config::trim_unicode_whitespace(arguments[1]);
  if (query.empty()) {
    return fail(
        vault::VaultError::invalid_operation("SEARCH_QUERY_REQUIRED", "empty search query"));
  }
  auto documents = library::list_documents_with_sync(vault);
  if (!documents) return fail(documents.error());
  std::vector<Hit> hits;
  for (const auto& row : *documents) {
    const auto& doc = row.document;
    Hit hit{doc.id, doc.title, doc.content_status, 0, {}};
    bool found = false;
    for (const std::string* field : {&doc.title, &doc.category_name, &doc.content_status}) {
      const auto at = field->find(query);
      if (at != std::string::npos) {
        hit.position = at;
        hit.excerpt = *field;
        found = true;
        break;
      }
    }
    if (!found) {
      auto versions = library::list_document_versions(vault, doc.id);
      if (!versions) return fail(versions.error());
      if (versions->empty()) continue;
      auto text = library::read_version_markdown(vault, versions->back().id);
      if (!text) return fail(text.error());
      if (text->empty()) continue;
      const auto at = text->find(query);
      if (at == std::string::npos) continue;
      hit.position = at;
      hit.excerpt = search_excerpt(*text, at, query.size());
    }
    hits.push_back(std::move(hit));
  }
  std::string out;
  for (const auto& hit : hits) {
    out += i18n::format_message("cli.commands.docs.docs_search_hit",
                                {{"hit_document_id", hit.id},
                                 {"hit_document_title", output::strip_control_chars(hit.title)},
                                 {"hit_document_status", hit.status},
                                 {"hit_push_status", "unpushed"},
                                 {"hit_position", std::to_string(hit.position)},
                                 {"hit_excerpt", output::strip_control_chars(hit.excerpt)}});
    out += '\n';
  }
  out += i18n::format_message("cli.commands.docs.docs_search_total_hits",
                              {{"hits_count", std::to_string(hits.size())}});
  out += '\n';
  output::write_and_flush(out);
  return kExitOk;
}

}  // namespace lorvex::cli::commands
