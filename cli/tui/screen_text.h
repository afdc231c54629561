// Sanitising, measuring and fitting the text that the full-screen text UIs write.
//
// Every text that comes from data (titles, names, bodies, error texts) passes
// `strip_control_chars` (cli/output/text_fit.h) before it reaches the terminal, so a stored escape
// sequence or carriage return can never drive the terminal. The functions here remove or skip the
// escape sequences the program itself writes, measure what is left by display width (East Asian
// Width on grapheme clusters, terminal.h) and pad or cut styled text to a column count. None of
// them fails; all are pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output/text_fit.h"

namespace lorvex::cli::tui {

using output::strip_control_chars;

// The text without colour sequences: ESC starts a sequence that ends only at the next 'm' (an
// ESC without a later 'm' removes the rest of the text).
std::string strip_sgr_sequences(std::string_view text);
// The text without any escape sequence (ESC up to and including the next ASCII letter).
std::string strip_escape_sequences(std::string_view text);
// Display width of a text after `strip_sgr_sequences`.
std::size_t styled_width(std::string_view text);
// The text followed by spaces up to `width` columns; never cut.
std::string pad_to_width(std::string_view text, std::size_t width);
// Padded to `width`, or cut there (escape sequences kept) and closed with SGR 0.
std::string fit_to_width(std::string_view text, std::size_t width);
// The longest prefix of whole grapheme clusters no wider than `width`; escape sequences are
// kept and take no width. Nothing is appended.
std::string cut_to_width(std::string_view text, std::size_t width);
// Padded with spaces to `width` when narrower (measured without escape sequences), else cut
// (and padded again when a wide character at the edge left a column free).
std::string pad_or_cut(std::string_view text, std::size_t width);
// Pieces of at most `max_width` columns, cut between grapheme clusters (a lone cluster wider
// than the limit stays whole); an empty text gives one empty piece.
std::vector<std::string> wrap_by_width(std::string_view text, std::size_t max_width);
// The text fitted to a width of at least 10: unchanged when it fits, else the leading characters
// that fit in width - 3 followed by "...". Control characters are removed first.
std::string truncate_str(std::string_view text, std::size_t width);
// The catalogue text of a message key in the current language.
std::string msg(std::string_view key);
// `count` copies of `piece`.
std::string repeat(std::string_view piece, std::size_t count);

}  // namespace lorvex::cli::tui
