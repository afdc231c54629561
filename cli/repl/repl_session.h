// The interactive shell of `lorvex`: one session on one vault. On a terminal (standard input and
// output both consoles) the screen is split into a scrolling output area, the input line and a
// status bar, and lines are read key by key; otherwise lines are read whole from standard input
// and the session ends at end of input with the last command's exit code.
//
// Each line is split into words, recorded in the line history unless it may carry a secret, and
// run: `help`, `exit`, `quit`, `update` and `settings` by the session itself, everything else
// through the command table with the session vault inserted where the row takes one. The vault
// lock is held only while a prompt is prepared and while a command runs.
#pragma once

#include <optional>
#include <string>

namespace lorvex::cli::repl {

int run_repl(const std::optional<std::string>& vault);

}  // namespace lorvex::cli::repl
