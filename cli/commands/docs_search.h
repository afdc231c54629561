// `docs search <vault> <term>`: a plain, case-sensitive substring search over a vault's
// documents (title, category, status, then the latest version's text), one hit per document in
// list order, printed only after every document was looked at.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace lorvex::cli::commands {

// The excerpt of a match at byte `m` of `text` for a query of `query_length` bytes: a window of
// about 32 bytes on each side (widened to whole characters, line feeds shown as blanks) when the
// text is longer than 96 bytes and the query shorter than 64, else a placeholder naming `m`.
std::string search_excerpt(std::string_view text, std::size_t m, std::size_t query_length);

int docs_search(std::span<const std::string> arguments);

}  // namespace lorvex::cli::commands
