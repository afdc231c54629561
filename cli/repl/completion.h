// Tab completion of the REPL's input line from the command table: areas, the sub-commands of an
// area, and the ids of the open vault's documents and sources where the first usage variant of
// the row expects one. Options, placeholders and the REPL's own words are never offered.
//
// The two id lists are shared with the code that refills them after commands that change
// documents or sources; each sits behind its own reader-writer lock, a refill replaces a whole
// list under the write lock, and the completer copies matching ids under the read lock only.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::cli::repl {

struct CompletionLists {
  mutable std::shared_mutex documents_mutex;
  std::vector<std::string> document_ids;  // under documents_mutex
  mutable std::shared_mutex sources_mutex;
  std::vector<std::string> source_ids;  // under sources_mutex

  void replace(std::vector<std::string> documents, std::vector<std::string> sources);
};

struct Candidate {
  std::string display;
  std::string replacement;
};

struct CompletionResult {
  std::size_t start = 0;  // where the word being completed begins
  std::vector<Candidate> candidates;
};

// Appends (word, word) when `word` begins with `prefix`, byte for byte.
void add_candidate(std::string_view prefix, std::vector<Candidate>& candidates,
                   std::string_view word);

CompletionResult complete_command(const CompletionLists& lists, std::string_view line,
                                  std::size_t cursor);

}  // namespace lorvex::cli::repl
