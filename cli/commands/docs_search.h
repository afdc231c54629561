// `docs search <vault> <term>`: a plain, case-sensitive substring search over a vault's
// documents (title, category, status, then the latest version's text), one hit per document in
// list order, printed only after every document was looked at.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "infra/library/document_search.h"

namespace lorvex::cli::commands {

// The excerpt rule is the library's search rule (tests of it live with the command rules).
using library::search_excerpt;

int docs_search(std::span<const std::string> arguments);

}  // namespace lorvex::cli::commands
