// Number words and the yes/no question: see number_words.h.
#include "cli/commands/number_words.h"

#include <stdio.h>

#include <string>

#include "cli/output/terminal.h"
#include "infra/config/value_text.h"

namespace lorvex::cli::commands {

std::optional<std::int64_t> parse_signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) {
    return value == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(value);
  }
  return static_cast<std::int64_t>(value);
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s) {
  return config::parse_unsigned_text(s);
}

bool is_yes_answer(std::string_view answer) {
  const std::string lowered = config::ascii_lower(config::trim_unicode_whitespace(answer));
  return lowered == "y" || lowered == "yes";
}

AnswerRead ask_yes_no(std::string_view prompt) {
  output::write_and_flush(prompt);
  std::string line;
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF) {
      // Ctrl+C in the REPL interrupts the read (EINTR): the question counts as not answered.
      const bool failed = std::ferror(stdin) != 0;
      std::clearerr(stdin);
      if (failed) return AnswerRead::Failed;
      break;
    }
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  return is_yes_answer(line) ? AnswerRead::Yes : AnswerRead::No;
}

}  // namespace lorvex::cli::commands
