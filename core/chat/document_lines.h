// The one line model of knowledge-base documents: reading numbered lines and finding lines.
//
// Lines are split at LF only; a CR before the LF stays part of the line text (the numbered
// display hides it). Line numbers are 1-based positions in `split_lines_with_offsets`, the same
// numbers that line-range edits address. Lengths users see are counted in characters; offsets
// are bytes on character boundaries. Nothing here fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::chat {

struct DocumentLine {
  std::size_t offset = 0;  // byte offset of the line's first byte
  std::string_view text;   // without its LF; a CR before the LF stays
};

std::vector<DocumentLine> split_lines_with_offsets(std::string_view text);
// Number right-aligned in four characters, "| ", the text without trailing CRs.
std::string numbered_line(std::size_t number, std::string_view text);

struct SectionRead {
  std::string text;
  std::size_t start_line = 0;
  std::size_t end_line = 0;
  std::size_t total_lines = 0;
  std::optional<std::size_t> next_line;
};

inline constexpr std::size_t kSectionMaxLines = 300;
inline constexpr std::size_t kSectionMaxChars = 8000;

SectionRead read_markdown_section(std::string_view text, std::size_t start_line,
                                  std::size_t line_count);

struct LineHit {
  std::size_t line = 0;
  std::string snippet;
};

struct FindLinesResult {
  std::vector<LineHit> hits;  // at most 30, document order
  std::size_t total_matches = 0;
  std::size_t total_lines = 0;
};

inline constexpr std::size_t kFindMaxHits = 30;

// The caller makes sure `needle` is not empty.
FindLinesResult find_lines_containing(std::string_view text, std::string_view needle);

}  // namespace lorvex::chat
