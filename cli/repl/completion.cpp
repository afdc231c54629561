// REPL completion: see completion.h.
#include "cli/repl/completion.h"

#include <mutex>
#include <optional>

#include "cli/command_table.h"
#include "cli/repl/line_words.h"
#include "core/base/utf8.h"

namespace lorvex::cli::repl {
namespace {

// Offers what can follow the text before the cursor, chosen by how many finished words stand
// there: areas after none, sub-commands after one, ids from the third word on. complete_command
// cuts the line at the cursor, splits it into words and walks the command table, and every match
// goes through add_candidate. The id lists are shared with replace, so add_ids reads them under
// the lock that belongs to each.
struct Words {
  std::vector<std::string> complete;
  std::string partial;
  std::size_t partial_start = 0;
};

// Splits the text before the cursor; an unclosed quote is not an error here.
Words split_before_cursor(std::string_view text) {
  ScannedWords scanned = scan_line_words(text);
  return Words{std::move(scanned.complete), std::move(scanned.last), scanned.last_start};
}

// The list comes in by reference and is read only once the shared lock is held. Matches are
// copied, so the candidates outlive a later replace.
void add_ids(std::string_view prefix, std::vector<Candidate>& out, std::shared_mutex& mutex,
             const std::vector<std::string>& ids) {
  std::shared_lock lock(mutex);
  for (const auto& id : ids) add_candidate(prefix, out, id);
}

}  // namespace

void CompletionLists::replace(std::vector<std::string> documents,
                              std::vector<std::string> sources) {
  // Both write locks are held together, documents first. Other code that needs both must take them
  // in this order, or the two can deadlock.
  std::unique_lock documents_lock(documents_mutex);
  std::unique_lock sources_lock(sources_mutex);
  document_ids = std::move(documents);
  source_ids = std::move(sources);
}

void add_candidate(std::string_view prefix, std::vector<Candidate>& candidates,
                   std::string_view word) {
  // An empty prefix matches every word, so Tab after a space lists all the choices.
  if (word.starts_with(prefix)) candidates.push_back({std::string(word), std::string(word)});
}

CompletionResult complete_command(const CompletionLists& lists, std::string_view line,
                                  std::size_t cursor) {
  // The cursor is clamped to the line and moved back to the start of a character, so the cut never
  // splits a UTF-8 sequence.
  const std::size_t at = base::utf8_floor_boundary(line, std::min(cursor, line.size()));
  const Words words = split_before_cursor(line.substr(0, at));
  CompletionResult result;
  result.start = words.partial_start;
  const auto table = command_table();
  const std::size_t n = words.complete.size();
  if (n == 0) {
    std::string_view previous;
    bool first = true;
    for (const auto& row : table) {
      // Only neighbouring repeats are skipped, so the rows of one area must stand together in the
      // table or the area is offered twice.
      if (!first && row.area == previous) continue;
      first = false;
      previous = row.area;
      add_candidate(words.partial, result.candidates, row.area);
    }
    return result;
  }
  if (n == 1) {
    for (const auto& row : table) {
      if (row.area == words.complete[0] && !row.sub.empty()) {
        add_candidate(words.partial, result.candidates, row.sub);
      }
    }
    return result;
  }
  if (!words.partial.empty() && words.partial.front() == '-') return result;
  std::size_t positional = 0;
  // Counts the finished arguments after area and sub-command. With one of them done, positional is
  // 1 and variant[1] describes the word being typed. The empty test keeps front() off an empty
  // word, which counts as an argument.
  for (std::size_t i = 2; i < n; ++i) {
    if (words.complete[i].empty() || words.complete[i].front() != '-') ++positional;
  }
  for (const auto& row : table) {
    if (row.area != words.complete[0] || row.sub != words.complete[1]) continue;
    if (row.usage.empty()) return result;
    const UsageVariant variant = row.usage.front();
    // All arguments of the variant are already filled, so there is nothing left to offer.
    if (positional >= variant.size()) return result;
    switch (variant[positional].kind) {
      case TokenKind::DocumentId:
        add_ids(words.partial, result.candidates, lists.documents_mutex, lists.document_ids);
        break;
      case TokenKind::SourceId:
        add_ids(words.partial, result.candidates, lists.sources_mutex, lists.source_ids);
        break;
      case TokenKind::Plain:
        break;
    }
    return result;
  }
  return result;
}

}  // namespace lorvex::cli::repl
