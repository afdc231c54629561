// Fitting text into a column: shortening by display width with an ellipsis, keeping a file's
// extension or a path's file name, shortening ids, and removing control characters from text
// that was read from a vault before it reaches the terminal.
//
// Widths are those of terminal.h and are counted in whole extended grapheme clusters, so a
// shortened text never splits a character or a combining sequence. None of these routines
// fails; the ellipsis is "…" (one column, three bytes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lorvex::cli::output {

inline constexpr std::string_view kEllipsis = "\u2026";

// The characters that change the direction or the lines of the text around them: the bidi
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069), the direction marks
// (U+200E, U+200F, U+061C) and the line and paragraph separators (U+2028, U+2029). A title that
// carries one could show its characters, or the rest of the line, in another order than stored.
bool is_direction_control(char32_t cp);

// The text without control characters (below U+0020 except tab and line feed, and U+007F to
// U+009F) and without direction controls. A text that holds none comes back as it is.
std::string strip_control_chars(std::string_view text);

// A file name or path made safe to show on one terminal line: every control character (below
// U+0020, U+007F to U+009F, line feed and tab included), every direction control and every byte
// that is not valid UTF-8 is written as a visible escape ("\n", "\t", "\r", "\x1B", "\u0085",
// "\u202E"), so a name can neither drive the terminal, nor reorder what is shown, nor forge a
// line of output. A name that needs none comes back as it is.
std::string escape_name(std::string_view text);

struct Truncated {
  std::string text;
  std::size_t width = 0;
};
// The longest run of whole clusters from the start (keep_head) or from the end whose width is
// at most `max`, with that width. Escape sequences get no special treatment.
Truncated truncate_to_width(std::string_view text, std::size_t max, bool keep_head);

// Width 1: the head of one column; otherwise the head of width - 1 columns and "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t width);

// The text's file extension (from its last '.', not the first byte, shorter than 11 bytes, no
// white space, '/' or '\'), or empty.
std::string_view file_extension(std::string_view text);

// Fits a title or file name to `width`, keeping its extension where there is room.
std::string fit_cell(std::string_view text, std::size_t width);
// Fits a path to `width`, keeping its file name.
std::string fit_path(std::string_view text, std::size_t width);
// Up to 12 bytes unchanged; longer: the first 8 bytes (fewer at a character boundary) and "…".
std::string short_id(std::string_view text);

}  // namespace lorvex::cli::output
