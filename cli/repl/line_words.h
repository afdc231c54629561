// Words of a REPL line: the Unicode white-space test, the splitting of a typed line into command
// words with double and single quotes, and the rule that keeps lines that may carry a secret
// out of the line history.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::cli::repl {

// Unicode White_Space: tab, LF, VT, FF, CR, blank, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// A line cut into words without judging it: the finished words, and the last word if the line
// does not end in white space (`last_started`), with the byte where it starts and the quote left
// open in it (0 when none).
struct ScannedWords {
  std::vector<std::string> complete;
  std::string last;
  bool last_started = false;
  std::size_t last_start = 0;
  char open_quote = 0;
};
ScannedWords scan_line_words(std::string_view line);

// The words of a line; inside double quotes \" is a literal quote; quotes may open and close
// inside a word; "" is an empty word. An unclosed quote is the error.
struct UnclosedQuote {};
std::expected<std::vector<std::string>, UnclosedQuote> split_repl_line(std::string_view line);

// Lines that may carry a secret: `account connect ...`, `docs search ...`, and any line with a
// word `--key`/`--content` or beginning with `--key=`/`--content=`.
bool is_private_line(std::span<const std::string> words);

}  // namespace lorvex::cli::repl
