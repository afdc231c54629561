// `docs category <vault> [list | add | rename | merge | rm | set | assign-uncategorized]`: the
// local document categories of a vault from the command line, with a confirmation before every
// change that moves or drops a category (merge, a rename that merges, rm, assign-uncategorized).
// Without a console such a change needs an explicit --yes; nothing changes otherwise.
#pragma once

#include <span>
#include <string>

namespace lorvex::cli::commands {

// The arguments after `docs category`.
int docs_category(std::span<const std::string> arguments);

}  // namespace lorvex::cli::commands
