// Number words and the yes/no question: see number_words.h.
#include "cli/commands/number_words.h"

#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/output/interrupt.h"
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
  // Read byte by byte from the descriptor, waking every 100 ms: Ctrl+C in the REPL sets the
  // interrupt flag, and a Ctrl+C that came just before the read must cancel the question too.
  std::string line;
  for (;;) {
    if (output::interrupt_flag().load()) return AnswerRead::Failed;
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    const int n = ::poll(&ready, 1, 100);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AnswerRead::Failed;
    }
    if (n == 0) continue;
    char c = 0;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      return AnswerRead::Failed;
    }
    if (got == 0 || c == '\n') break;
    line.push_back(c);
  }
  return is_yes_answer(line) ? AnswerRead::Yes : AnswerRead::No;
}

}  // namespace lorvex::cli::commands
