// The entry of the command-line program: from the process arguments alone it chooses the
// local-engine probe child, the interactive session, or one command of the command table, and
// returns the exit code of the chosen mode unchanged.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace lorvex::cli {

// The interactive session, given the vault argument when there is one.
using SessionRunner = int (*)(const std::optional<std::string>& vault);

// `arguments` are the process arguments without the program name.
int run_program(std::span<const std::string> arguments, SessionRunner session);

}  // namespace lorvex::cli
