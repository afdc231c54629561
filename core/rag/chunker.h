// The chunker: cuts the Markdown text of one document version into retrieval chunks of bounded
// estimated size, each carrying the heading path above it and, for a piece of a long table, the
// table's header row. It also offers the Markdown block splitter and the table-row helpers that
// the table extractor and the evidence builder reuse, so that all three read Markdown tables and
// headings the same way.
//
// Everything is a pure function over an in-memory UTF-8 text; no state is kept between calls and
// any thread may call. All positions are byte offsets into the text after `normalize_newlines`,
// on character boundaries. The chunker reads Markdown only through its own line rules (no
// Markdown parser).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::rag {

// The label the index stores beside chunks made by this chunker.
inline constexpr std::string_view kChunkerVersion = "lorvex-rag-v6";

// Size budget, in chunk tokens (`estimate_chunk_tokens`).
inline constexpr std::uint64_t kChunkTargetTokens = 400;      // including the prefix allowance
inline constexpr std::uint64_t kChunkPrefixOverhead = 8;      // fixed part of the prefix allowance
inline constexpr std::uint64_t kChunkBodyFloor = 64;          // smallest body budget
inline constexpr std::uint64_t kChunkOverlapMax = 60;         // shared pieces total at most this
inline constexpr std::uint64_t kChunkTailMergeMax = 39;       // a last chunk this small is merged
inline constexpr std::uint64_t kChunkTitleAllowanceCap = 48;  // callers cap the title allowance
inline constexpr std::size_t kTableHeaderSummaryMaxChars = 240;
inline constexpr std::size_t kTableRowValueMaxChars = 24;
inline constexpr std::size_t kChunkDocumentMaxBytes = 8 * 1024 * 1024;
// The most memory the chunks of one document may take (their texts, heading paths, table headers
// and records): four times the largest text, where an ordinary document needs about one and a
// half. Every chunk repeats its section's heading path, so a text of short sections under a long
// heading would otherwise need far more than its size.
inline constexpr std::size_t kChunkOutputMaxBytes = 4 * kChunkDocumentMaxBytes;

enum class BlockKind : std::uint8_t {
  Blank = 0,
  Heading = 1,
  Paragraph = 2,
  List = 3,
  Quote = 4,
  Table = 5,
  CodeFence = 6,
};

// One run of whole lines of the same kind: [start, end), end past the last line's newline.
struct MarkdownBlock {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  BlockKind kind = BlockKind::Blank;
  std::uint8_t level = 0;  // 1 to 6 for a heading; unused otherwise
};

struct HeadingEntry {
  std::uint8_t level = 0;
  std::string title;
};

struct DocumentChunk {
  std::string text;          // the exact bytes [start_byte, end_byte) of the normalised text
  std::string heading_path;  // enclosing heading titles joined by " > "; empty before any heading
  std::optional<std::string> table_header;  // set when the chunk starts inside a table body
  std::uint64_t ordinal = 0;                // 0, 1, 2, ... in output order
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
};

enum class ChunkError : std::uint8_t {
  Empty = 0,     // no text, or nothing indexable
  TooLarge = 1,  // the normalised text is longer than 8,388,608 bytes, or its chunks would take
                 // more than kChunkOutputMaxBytes
};

struct TableHeaderSummary {
  std::uint64_t offset = 0;  // byte offset of the header row
  std::string summary;
};

struct RowRangeHeading {
  std::string name;
  std::uint64_t first_row = 0;
  std::uint64_t last_row = 0;
  std::uint8_t level = 0;
};

// Where a table lies in a text: its header row [header_start, header_end), the start of its
// first data line and its end.
struct TableLocation {
  std::uint64_t header_start = 0;
  std::uint64_t header_end = 0;
  std::uint64_t first_data_start = 0;
  std::uint64_t table_end = 0;
};

// Cuts `text` (normalised first) into chunks in document order. `title_allowance` is the chunk
// tokens reserved for the document title (callers pass the smaller of 48 and the title's
// estimate). Fails only with Empty or TooLarge.
std::expected<std::vector<DocumentChunk>, ChunkError> chunk_document(std::string_view text,
                                                                     std::uint64_t title_allowance);

// White space counts 0, non-dense alphabetic characters a third each (rounded up over the whole
// text), everything else 1.
std::uint64_t estimate_chunk_tokens(std::string_view text);

// Blocks covering the whole text in order.
std::vector<MarkdownBlock> split_markdown_blocks(std::string_view text);

// The title of a heading line: leading '#' dropped, '*', '_' and '`' removed, white space trimmed.
std::string markdown_heading_title(std::string_view line);

// The non-empty titles of the stack, bottom to top, joined by " > ".
std::string join_heading_path(std::span<const HeadingEntry> stack);

// The header row of a table block and its cells joined by " | " (at most 240 characters).
// Nothing for other kinds of block or a table without a usable header row.
std::optional<TableHeaderSummary> table_header_summary(std::string_view text,
                                                       const MarkdownBlock& block);

bool is_table_separator_row(std::string_view line);

// Trimmed cells of a pipe row, one leading and one trailing outer pipe ignored; empty cells
// between pipes are kept. The views point into `row`.
std::vector<std::string_view> split_table_row_cells(std::string_view row);

// Trimmed cells of a pipe row with its outer pipes removed (one pair when the row both begins and
// ends with a pipe, otherwise every leading and trailing pipe). At least one cell.
std::vector<std::string> split_pipe_row(std::string_view row);

// Reads a title of the form "<name> (第 <first>-<last> 行)".
std::optional<RowRangeHeading> parse_row_range_heading(std::string_view title, std::uint8_t level);

// The data rows of a table whose line starts lie in [window_start, window_end), each as
// "[行 <n>] " followed by header=value pairs joined by "；" and a newline.
std::string render_table_rows(std::string_view text, const TableLocation& table,
                              std::uint64_t window_start, std::uint64_t window_end);

}  // namespace lorvex::rag
