// The REPL's input line in one screen row: the prompt (cut from the right when the row is
// narrow) and a window of the typed text that always holds the cursor, grown cluster by cluster
// around it, left side first. Positions are byte offsets; movement is by extended grapheme
// cluster and widths are display widths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lorvex::cli::repl {

inline constexpr std::string_view kPrompt = "lorvex \u00bb ";

struct RenderedInput {
  std::string line;
  std::uint16_t cursor_column = 0;
};

RenderedInput render_input_line(std::string_view input, std::size_t cursor, std::uint16_t columns);
std::size_t next_grapheme_boundary(std::string_view text, std::size_t position);
std::size_t prev_grapheme_boundary(std::string_view text, std::size_t position);

}  // namespace lorvex::cli::repl
