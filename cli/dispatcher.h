// Running one command of the command table for a one-shot run, and the help text. (The command
// list printed on usage errors is the table's own: see command_table.h.)
//
// Matching is by exact, case-sensitive words: first a two-word row (area and sub-command), then
// a one-word row of the area. No match, or no arguments at all, prints the command list and ends
// with exit code 2. The message language is read from the configuration before anything else;
// when it cannot be, the failure is shown with the file, the position and the reason, and the run
// ends with exit code 1 before any matching - except for `config path` and `vault check`, which
// need no configuration and go on in English.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lorvex::cli {

int dispatch_command(std::span<const std::string> arguments);

// Sets the process's message language from `ui.language`; false when the configuration cannot
// be loaded (the language is left as it was).
bool init_message_language();
// The same, handing back why the configuration could not be loaded.
std::optional<std::string> message_language_failure();
// Writes "Unable to initialize the UI language settings." and a line naming the configuration
// file and the reason to standard error.
void print_language_failure(const std::string& reason);

// The help text of the listed rows (of one area, with its notes, when given), as a person types
// the commands in a session: without the program name and without the vault path.
std::string print_help(std::optional<std::string_view> area);

}  // namespace lorvex::cli
