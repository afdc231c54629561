// `docs list`, `docs view` and `docs versions`: read-only views of a vault's documents. Each
// receives the arguments after its command words, the vault path first, and returns the exit
// code. Usage and number errors are reported before the vault is opened; each command reads
// everything it prints before printing, so a library failure leaves standard output empty.
//
// On an interactive console `docs list` and `docs view <vault>` belong to the full-screen
// workbench; this build has none, so `docs list` prints its table there too and `docs view`
// without a document is a usage error everywhere.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace lorvex::cli::commands {

int docs_list(std::span<const std::string> arguments);
int docs_view(std::span<const std::string> arguments);
int docs_versions(std::span<const std::string> arguments);

// The width of the title column for a terminal `columns` wide: columns - 60 within 45 to 65.
std::size_t docs_title_width(std::size_t columns);

}  // namespace lorvex::cli::commands
