// Words of a REPL line: see line_words.h.
#include "cli/repl/line_words.h"

#include <optional>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::cli::repl {

// Forwards to the shared helper, so the word splitter applies one Unicode white-space rule: U+3000
// or U+00A0 ends a word just as a blank does.
bool is_white_space(char32_t c) { return helpers::is_white_space(c); }

ScannedWords scan_line_words(std::string_view line) {
  ScannedWords out;
  std::string word;
  bool started = false;
  char quote = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = pos;
    const auto cp = base::utf8_next(line, pos);
    const std::string_view raw = line.substr(start, pos - start);
    // White space separates words only outside quotes. Bytes that decode to no code point fail
    // this test too, so they are kept in the word as they stand.
    if (quote == 0 && cp && is_white_space(*cp)) {
      if (started) {
        out.complete.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // built in it.
        word.clear();
        started = false;
      }
      continue;
    }
    if (!started) {
      started = true;
      // The start is taken before the quote is looked at, so it points at an opening quote, and ""
      // counts as a started, empty word.
      out.last_start = start;
    }
    if (quote == 0) {
      if (raw == "\"" || raw == "'") {
        quote = raw[0];
      } else {
        word += raw;
      }
    } else if (quote == '"') {
      // Backslash escapes only a double quote, and only inside double quotes; elsewhere it is
      // literal, so 'a\b' keeps it.
      if (raw == "\\" && pos < line.size() && line[pos] == '"') {
        word += '"';
        ++pos;
      } else if (raw == "\"") {
        quote = 0;
      } else {
        word += raw;
      }
    } else if (raw == "'") {
      quote = 0;
    } else {
      word += raw;
    }
  }
  out.last_started = started;
  if (started) {
    out.last = std::move(word);
  } else {
    // With no word in progress the last word starts at the end of the line: 10 for "docs view "
    // with its trailing blank.
    out.last_start = line.size();
  }
  out.open_quote = quote;
  return out;
}

std::expected<std::vector<std::string>, UnclosedQuote> split_repl_line(std::string_view line) {
  ScannedWords scanned = scan_line_words(line);
  if (scanned.open_quote != 0) return std::unexpected(UnclosedQuote{});
  if (scanned.last_started) scanned.complete.push_back(std::move(scanned.last));
  return std::move(scanned.complete);
}

bool is_private_line(std::span<const std::string> words) {
  if (words.size() >= 2) {
    if (words[0] == "account" && words[1] == "connect") return true;
    if (words[0] == "docs" && words[1] == "search") return true;
  }
  for (const auto& w : words) {
    if (w == "--key" || w == "--content" || w.starts_with("--key=") ||
        w.starts_with("--content=")) {
      return true;
    }
  }
  return false;
}

}  // namespace lorvex::cli::repl
