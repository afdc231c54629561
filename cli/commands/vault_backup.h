// `vault backup <vault> --output <backup.zip>` and `vault restore <backup.zip> --target <path>`.
//
// A backup package only ever appears whole at its output path (it is written beside it under a
// temporary name and renamed into place). A restore verifies the whole package in a staging
// place beside the target before anything is put at the target; a target that holds data (a
// non-empty file, or a blob folder with entries) is never replaced.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lorvex::cli::commands {

// The value of the last `--option <value>` pair among `words` (a trailing option without a
// value is ignored).
std::optional<std::string> last_option_value(std::span<const std::string> words,
                                             std::string_view option);

// The arguments after `vault backup` / `vault restore`.
int vault_backup(std::span<const std::string> arguments);
int vault_restore(std::span<const std::string> arguments);

}  // namespace lorvex::cli::commands
