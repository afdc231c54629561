// The command-line program's version text, set by the build from the project version: the
// version the update check compares against, and the one the banner and `update` show.
#pragma once

#include <string_view>

namespace lorvex::cli::commands {

inline constexpr std::string_view kProgramVersion = LORVEX_VERSION;

}  // namespace lorvex::cli::commands
