// `update [--check] [--yes]`: shows the newest release of the update service named by
// `server.origin` (or the built-in origin), and after confirmation downloads the package and
// verifies its SHA-256 checksum before handing it to the install step. A release without a
// checksum is refused before anything is downloaded; a package whose digest differs is deleted.
#pragma once

#include <span>
#include <string>

namespace lorvex::cli::commands {

// The words after `update`.
int update_command(std::span<const std::string> words);

}  // namespace lorvex::cli::commands
