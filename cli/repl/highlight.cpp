// Input highlighting: see highlight.h.
#include "cli/repl/highlight.h"

#include <utility>
#include <vector>

#include "cli/command_table.h"
#include "cli/output/terminal.h"
#include "cli/repl/line_words.h"
#include "core/base/utf8.h"

namespace lorvex::cli::repl {
namespace {

// Byte ranges of the words, quotes included; an open quote runs to the end of the line.
std::vector<std::pair<std::size_t, std::size_t>> word_spans(std::string_view line) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  bool in_word = false;
  char quote = 0;
  std::size_t start = 0, pos = 0;
  while (pos < line.size()) {
    const std::size_t at = pos;
    const auto cp = base::utf8_next(line, pos);
    const char c = line[at];
    // White space ends a word only outside quotes. Bytes that do not decode count as part of a
    // word, and the loop needs utf8_next to move past them too.
    if (quote == 0 && cp && is_white_space(*cp)) {
      if (in_word) spans.emplace_back(start, at);
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      start = at;
    }
    if (quote == 0) {
      // A quote opened in the middle does not start a new word, and closing it does not end one:
      // a"b c"d is a single span.
      if (c == '"' || c == '\'') quote = c;
    } else if (quote == '"' && c == '\\' && pos < line.size() && line[pos] == '"') {
      // Steps over the escaped quote so that it does not close the string. This holds inside
      // double quotes only.
      ++pos;
    } else if (c == quote) {
      quote = 0;
    }
  }
  if (in_word) spans.emplace_back(start, line.size());
  return spans;
}

}  // namespace

// Copies the gaps between the spans as they are and paints whole spans, so the text without the
// escapes equals the input. Words are compared raw, so an area typed in quotes is not coloured.
std::string highlight_line(std::string_view line) {
  if (!output::color_enabled()) return std::string(line);
  const auto spans = word_spans(line);
  std::string out;
  out.reserve(line.size() + 12 * spans.size());
  const auto table = command_table();
  std::size_t copied = 0;
  std::string_view first;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto [b, e] = spans[i];
    out.append(line.substr(copied, b - copied));
    const std::string_view word = line.substr(b, e - b);
    bool command = false;
    if (i == 0) {
      // Kept for the next round, because a sub-command counts as known only together with its own
      // area.
      first = word;
      for (const auto& row : table) command = command || row.area == word;
    } else if (i == 1) {
      for (const auto& row : table) {
        command = command || (!row.sub.empty() && row.area == first && row.sub == word);
      }
    }
    if (command) {
      out += output::paint("96", word);
    } else if (!word.empty() && word.front() == '-') {
      out += output::paint("2", word);
    } else {
      out.append(word);
    }
    copied = e;
  }
  // Adds what follows the last word, or the whole line when it has no words.
  out.append(line.substr(copied));
  return out;
}

}  // namespace lorvex::cli::repl
