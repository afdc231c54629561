// Words of a REPL line: see line_words.h.
#include "cli/repl/line_words.h"

#include <optional>

#include "core/base/utf8.h"

namespace lorvex::cli::repl {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::expected<std::vector<std::string>, UnclosedQuote> split_repl_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  char quote = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = pos;
    const auto cp = base::utf8_next(line, pos);
    const std::string_view raw = line.substr(start, pos - start);
    if (quote == 0) {
      if (cp && is_white_space(*cp)) {
        if (started) {
          words.push_back(std::move(word));
          word.clear();
          started = false;
        }
      } else if (raw == "\"" || raw == "'") {
        quote = raw[0];
        started = true;
      } else {
        word += raw;
        started = true;
      }
    } else if (quote == '"') {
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
  if (quote != 0) return std::unexpected(UnclosedQuote{});
  if (started) words.push_back(std::move(word));
  return words;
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
