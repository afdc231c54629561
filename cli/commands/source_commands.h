// `source list`, `source retry` and `source ignore`: print every source with its first location,
// format, state and content fingerprint; clear a source's ignore mark and parse it again; mark a
// source as ignored. Each receives the arguments after its command words, the vault path first,
// and returns the exit code. Usage errors are reported before the vault is opened.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace lorvex::cli::commands {

int source_list(std::span<const std::string> arguments);
int source_retry(std::span<const std::string> arguments);
int source_ignore(std::span<const std::string> arguments);

// The width of the path column for a terminal `columns` wide: columns - 80 within 20 to 42.
std::size_t source_path_width(std::size_t columns);

}  // namespace lorvex::cli::commands
