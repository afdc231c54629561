// Colouring of the REPL's input line: a known area and sub-command in bright cyan (96), option
// words dim (2), everything else as typed. Only escape sequences are added around whole words;
// the characters of the line are never changed, dropped or reordered.
#pragma once

#include <string>
#include <string_view>

namespace lorvex::cli::repl {

// The line unchanged when colour is off.
std::string highlight_line(std::string_view line);

}  // namespace lorvex::cli::repl
