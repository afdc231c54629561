// The number forms that command arguments accept, and the yes/no question every confirming
// command asks on a console.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lorvex::cli::commands {

// An optional '+' or '-', then decimal digits only, within signed 64 bits.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);
// An optional '+', then decimal digits only, within unsigned 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// The answer trimmed of white space and ASCII-lower-cased is exactly "y" or "yes".
bool is_yes_answer(std::string_view answer);

enum class AnswerRead { Yes, No, Failed };
// Writes the prompt without a line break, flushes, and reads one line from standard input.
// End of input is a "no"; a read error is Failed.
AnswerRead ask_yes_no(std::string_view prompt);

}  // namespace lorvex::cli::commands
