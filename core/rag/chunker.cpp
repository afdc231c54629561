// The chunker and its Markdown line rules; see chunker.h.
//
// Shape of `chunk_document`: one pass cuts the text into lines and blocks; blocks are grouped into
// sections under their heading path; every block is cut into pieces at sentence or line ends so
// that no piece exceeds the hard limit; pieces are grouped greedily into chunks up to the body
// budget (by the sum of the pieces' counts), with a small overlap between neighbours and a merge
// of a tiny tail (measured on the texts themselves). Pieces of a section tile it without gaps, so
// every chunk's byte range is a union of whole consecutive pieces. Sections are handed on one at a
// time, and every chunk is charged (text, heading path, table header, record) against
// kChunkOutputMaxBytes before it is made, so memory follows the text, not its heading count.
#include "core/rag/chunker.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "core/base/utf8.h"
#include "core/helpers/lines.h"
#include "core/text/char_class.h"
#include "core/text/normalize.h"

namespace lorvex::rag {
namespace {

using text::is_white_space;
using text::next_char;
using text::trim_start_white_space;
using text::trim_white_space;

// ---- Chunk-token classes ----------------------------------------------------------------------

enum class TokenClass : std::uint8_t { Free, Letter, Whole };  // counts 0, 1/3, 1

// Class of each ASCII character, computed at compile time so that counting plain text needs one
// array access per byte. Space and 0x09 to 0x0D are free, and digits, punctuation and the
// remaining control characters count as whole.
struct AsciiClasses {
  TokenClass cls[128];
  constexpr AsciiClasses() : cls() {
    for (int c = 0; c < 128; ++c) {
      bool space = c == ' ' || (c >= 0x09 && c <= 0x0D);
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      cls[c] = space ? TokenClass::Free : letter ? TokenClass::Letter : TokenClass::Whole;
    }
  }
};
constexpr AsciiClasses kAscii;

// The order of the tests matters. A character can be both dense and alphabetic, and it must count
// as a whole token, so the dense test comes before the letter test. The table has 128 entries,
// hence the range check first.
inline TokenClass token_class(char32_t c) {
  if (c < 0x80) return kAscii.cls[c];
  if (text::is_dense_char(c)) return TokenClass::Whole;
  if (is_white_space(c)) return TokenClass::Free;
  if (text::is_alphabetic(c)) return TokenClass::Letter;
  return TokenClass::Whole;
}

// Running chunk-token count: whole characters plus letters / 3 rounded up.
struct TokenCount {
  std::uint64_t whole = 0;
  std::uint64_t letters = 0;
  // Adding 2 before dividing rounds up: 3 letters give 1 token, 4 give 2, none give 0.
  std::uint64_t tokens() const { return whole + (letters + 2) / 3; }
  void add(TokenClass c) {
    whole += c == TokenClass::Whole;
    letters += c == TokenClass::Letter;
  }
  // Subtracts the raw counters, not the rounded tokens, so letters left over from a cut are
  // rounded again together with those that follow. The argument must be an earlier state of the
  // same count, or the unsigned values wrap around.
  TokenCount minus(const TokenCount& o) const { return {whole - o.whole, letters - o.letters}; }
};

// ---- Lines ------------------------------------------------------------------------------------

// Lines split at LF, as byte offsets into the document.
using Line = helpers::LineSpan;

// Unlike the test in is_blank, this set lacks the vertical tab, so a '#' followed by one does not
// make a heading.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// ASCII lines are decided byte by byte. The first non-ASCII byte hands the whole line to the
// Unicode trim, so a line of ideographic spaces is blank too. An empty line is blank.
bool is_blank(std::string_view content) {
  for (char c : content) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return trim_white_space(content).empty();
    if (!(b == ' ' || (b >= 0x09 && b <= 0x0D))) return false;
  }
  return true;
}

// 1 to 6 '#' in the first column followed by ASCII white space or the end; 0 otherwise.
std::uint8_t heading_level(std::string_view content) {
  // Counting goes up to 7 and not 6, so that seven or more marks can be told from six and
  // rejected. "#tag" gives 0, while a lone "#" gives 1.
  std::size_t n = 0;
  while (n < content.size() && n < 7 && content[n] == '#') ++n;
  if (n == 0 || n > 6) return 0;
  if (n < content.size() && !is_ascii_space(content[n])) return 0;
  return static_cast<std::uint8_t>(n);
}

// What a closing line has to match: the same character, in a run at least as long as this one.
struct Fence {
  char mark = 0;
  std::size_t run = 0;
};

std::size_t leading_run(std::string_view s, char c) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == c) ++n;
  return n;
}

// Any indentation is accepted, and whatever follows the run is ignored: "  ```cpp" gives a mark of
// '`' and a run of 3.
std::optional<Fence> fence_opener(std::string_view content) {
  std::string_view t = trim_start_white_space(content);
  if (t.empty() || (t[0] != '`' && t[0] != '~')) return std::nullopt;
  std::size_t run = leading_run(t, t[0]);
  if (run < 3) return std::nullopt;
  return Fence{t[0], run};
}

// After "```", the line "````" closes the fence, "```cpp" does not because text follows the run,
// and "~~~" does not because its run of '`' is 0.
bool closes_fence(std::string_view content, const Fence& fence) {
  std::string_view t = trim_start_white_space(content);
  std::size_t run = leading_run(t, fence.mark);
  return run >= fence.run && trim_white_space(t.substr(run)).empty();
}

bool is_quote_line(std::string_view content) {
  std::string_view t = trim_start_white_space(content);
  return !t.empty() && t[0] == '>';
}

// A marker counts only with a space behind it: "- a" and "12) a" are items, while "3.14" and a
// bare "-" are not. The size checks keep the look at the next character inside the line.
bool is_list_item(std::string_view content) {
  std::string_view t = trim_start_white_space(content);
  if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ') return true;
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  return digits > 0 && digits + 1 < t.size() && (t[digits] == '.' || t[digits] == ')') &&
         t[digits + 1] == ' ';
}

bool is_heading_line(std::string_view content) { return heading_level(content) != 0; }

// Holds a view of the text and a reference to the line list and owns neither, so both must outlive
// it.
class LineView {
 public:
  LineView(std::string_view text, const std::vector<Line>& lines) : text_(text), lines_(lines) {}
  std::size_t size() const { return lines_.size(); }
  std::string_view content(std::size_t j) const {
    return text_.substr(lines_[j].start, lines_[j].content_end - lines_[j].start);
  }
  const Line& operator[](std::size_t j) const { return lines_[j]; }
  bool blank(std::size_t j) const { return is_blank(content(j)); }
  // A leading '|' is enough by itself. A line with a bar further in starts a table only when a
  // separator row follows: "a | b" above "--- | ---" does, but above ordinary text it stays part
  // of a paragraph. The last line has no successor and needs the leading bar.
  bool table_start(std::size_t j) const {
    std::string_view c = content(j);
    if (c.find('|') == std::string_view::npos) return false;
    std::string_view t = trim_start_white_space(c);
    if (!t.empty() && t[0] == '|') return true;
    return j + 1 < size() && is_table_separator_row(content(j + 1));
  }

 private:
  std::string_view text_;
  const std::vector<Line>& lines_;
};

// ---- Sections and pieces ----------------------------------------------------------------------

struct Section {
  // Empty for content that stands before the first heading.
  std::string heading_path;
  // In document order and adjoining one another; the search by start byte in chunk_document relies
  // on this.
  std::vector<MarkdownBlock> blocks;
};

// Hands each section to `visit` as soon as it is complete, in document order; only the current
// section is held, so a text of many headings never holds all their heading paths at once.
template <typename Visit>
void for_each_section(std::string_view text, const std::vector<MarkdownBlock>& blocks,
                      Visit&& visit) {
  Section current;
  std::vector<HeadingEntry> stack;
  std::size_t i = 0;
  while (i < blocks.size()) {
    const MarkdownBlock& b = blocks[i];
    if (b.kind != BlockKind::Heading) {
      current.blocks.push_back(b);
      ++i;
      continue;
    }
    // A section is complete only when the next heading turns up. A visitor that returns false ends
    // the whole walk. The same Section object is reused afterwards, so a visitor must copy what it
    // wants to keep.
    if (!current.blocks.empty() && !visit(current)) return;
    current.blocks.clear();
    while (!stack.empty() && stack.back().level >= b.level) stack.pop_back();
    // Entries of the same or a deeper level have just been popped, so the stack holds only
    // ancestors. A level 1 "A", a level 3 "B" and then a level 2 "C" leave the path "A > C".
    stack.push_back({b.level, markdown_heading_title(text.substr(b.start, b.end - b.start))});
    current.heading_path = join_heading_path(stack);
    std::size_t k = i + 1;
    while (k < blocks.size() && blocks[k].kind == BlockKind::Blank) ++k;
    if (k < blocks.size() && blocks[k].kind != BlockKind::Heading) {
      // The heading travels with the content below it (blank lines in between included).
      current.blocks.push_back({b.start, blocks[k].end, blocks[k].kind, blocks[k].level});
      // The blanks and the content block are already part of the merged block, so stepping over
      // them keeps their bytes from being cut twice.
      i = k + 1;
    } else {
      // A heading with nothing below it, at the end or right before another heading, still forms a
      // block so that its text is not lost. Blank blocks behind it are picked up by the next
      // rounds of the loop.
      current.blocks.push_back({b.start, b.end, BlockKind::Paragraph, 0});
      i = i + 1;
    }
  }
  // The last section has no following heading to trigger it. The result is ignored because there
  // is nothing left to stop.
  if (!current.blocks.empty()) visit(current);
}

// A half-open byte range of the document with its own count, whose letters are rounded up for this
// piece alone.
struct Piece {
  std::size_t start;
  std::size_t end;
  std::uint64_t tokens;
};

bool is_sentence_end(char32_t c) {
  return c == '\n' || c == '.' || c == '!' || c == '?' || c == U'。' || c == U'！' || c == U'？';
}

// Cuts one block into pieces of at most `limit` chunk tokens (a single character may exceed it),
// preferring to end a piece just after the last boundary character that fits.
void cut_block(std::string_view text, const MarkdownBlock& block, std::uint64_t limit,
               std::vector<Piece>& out) {
  // Blocks other than paragraphs are cut only after a line break, so table rows, list lines and
  // code lines stay whole unless a single line exceeds the limit.
  const bool sentences = block.kind == BlockKind::Paragraph;
  const std::size_t end = block.end;
  std::size_t pos = block.start;
  std::size_t piece_start = pos;
  TokenCount count;
  std::size_t boundary = 0;  // 0: none remembered in this piece (a boundary is never at 0)
  TokenCount at_boundary;
  while (pos < end) {
    std::size_t next = pos;
    char32_t c;
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      c = b;
      ++next;
    } else {
      c = next_char(text, next);
    }
    TokenClass cls = token_class(c);
    TokenCount with = count;
    with.add(cls);
    // The first character of a piece is taken even if it exceeds the limit. Without that
    // exception, a limit smaller than one character would produce empty pieces forever.
    if (pos == piece_start || with.tokens() <= limit) {
      count = with;
      if (sentences ? is_sentence_end(c) : c == '\n') {
        // The boundary lies behind the character, so a full stop or line break stays with the
        // piece it ends.
        boundary = next;
        at_boundary = count;
      }
      pos = next;
      continue;
    }
    // The character does not fit: end the piece at the last boundary, else right before it. The
    // characters after the boundary (none of them a boundary) start the next piece, and this
    // character is examined again.
    if (boundary != 0) {
      out.push_back({piece_start, boundary, at_boundary.tokens()});
      // With limit 3, "a. bcdefghi" overflows at "g" (one whole plus 7 letters is 4). The cut
      // falls after "a.", which has 2 tokens, and the 5 letters b to f carry over. The rest then
      // fits, since 8 letters make 3 tokens.
      count = count.minus(at_boundary);
      piece_start = boundary;
    } else {
      out.push_back({piece_start, pos, count.tokens()});
      count = TokenCount{};
      piece_start = pos;
    }
    // A boundary kept from the previous piece would cut the next one at or before its own start
    // and make the subtraction above wrap.
    boundary = 0;
  }
  if (piece_start < end) out.push_back({piece_start, end, count.tokens()});
}

// Indices into the piece list. Neighbouring spans may share pieces, which is how the overlap is
// expressed.
struct ChunkSpan {
  std::size_t first_piece;
  std::size_t last_piece;  // inclusive
};

std::vector<ChunkSpan> group_pieces(std::string_view text, const std::vector<Piece>& pieces,
                                    std::uint64_t budget) {
  std::vector<ChunkSpan> chunks;
  std::size_t i = 0;
  const std::size_t n = pieces.size();
  while (i < n) {
    // The first piece is taken without a check, because pieces of a table may be cut to a larger
    // limit than this budget. Such a piece still gets a chunk.
    std::uint64_t sum = pieces[i].tokens;
    std::size_t j = i + 1;
    while (j < n && sum + pieces[j].tokens <= budget) sum += pieces[j++].tokens;
    chunks.push_back({i, j - 1});
    // Stops before any overlap is computed; otherwise a last chunk made only of repeated pieces
    // would follow.
    if (j >= n) break;
    std::size_t next = j;
    std::size_t taken = j - i;
    std::uint64_t tail = 0;
    // Requiring k < taken keeps the next start behind the current one, so the loop moves forward
    // even when the chunk holds a single piece.
    for (std::size_t k = 1; k <= 2 && k < taken; ++k) {
      tail += pieces[j - k].tokens;
      // The overlap must leave room for the next new piece. Take a budget of 100 and pieces of 40,
      // 40, 15 and 50: the first chunk holds three, and the 15 is repeated if it is within
      // kChunkOverlapMax. Adding the 40 would make 55 + 50 = 105, so it is not.
      if (tail <= kChunkOverlapMax && tail + pieces[j].tokens <= budget) next = j - k;
    }
    i = next;
  }
  // Tail merge. Whole texts are measured here, not sums of pieces: a sum rounds every piece's
  // letters up separately, and a span the greedy grouping could not fit by sums may still fit.
  if (chunks.size() >= 2) {
    const ChunkSpan& prev = chunks[chunks.size() - 2];
    const ChunkSpan& last = chunks.back();
    auto measure = [&](std::size_t first, std::size_t final) {
      return estimate_chunk_tokens(
          text.substr(pieces[first].start, pieces[final].end - pieces[first].start));
    };
    if (measure(last.first_piece, last.last_piece) <= kChunkTailMergeMax &&
        measure(prev.first_piece, last.last_piece) <= budget) {
      // Running from the start of the previous span to the end of the last one takes in shared
      // pieces once. It is built before pop_back, which invalidates the reference to the last
      // span.
      ChunkSpan merged{prev.first_piece, last.last_piece};
      chunks.pop_back();
      chunks.back() = merged;
    }
  }
  return chunks;
}

// Five characters is the shortest form, "![]()". Removing the first two and the last leaves "](",
// which is what the search needs to find.
bool is_image_line(std::string_view t) {
  if (t.size() < 5 || !t.starts_with("![") || !t.ends_with(")")) return false;
  return t.substr(2, t.size() - 3).find("](") != std::string_view::npos;
}

// True when some line, trimmed, is neither empty nor an image line.
bool has_indexable_line(std::string_view chunk) {
  std::size_t pos = 0;
  // The comparison includes the end of the text: after a final line break one more empty line is
  // looked at, which changes nothing.
  while (pos <= chunk.size()) {
    std::size_t nl = chunk.find('\n', pos);
    std::size_t stop = nl == std::string_view::npos ? chunk.size() : nl;
    std::string_view line = chunk.substr(pos, stop - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = trim_white_space(line);
    if (!t.empty() && !is_image_line(t)) return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

std::int64_t clamp_to_i64(std::uint64_t v) {
  // Any allowance this large already forces the smallest budget; the cap only keeps the
  // arithmetic below from overflowing.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  return static_cast<std::int64_t>(std::min(v, kCap));
}

}  // namespace

// ---- Public functions -------------------------------------------------------------------------

std::uint64_t estimate_chunk_tokens(std::string_view s) {
  // Letters are pooled over the whole text before rounding, so a text can count less than the sum
  // of its parts: "a" and "b" are 1 token each, but "ab" is 1 as well.
  TokenCount count;
  std::size_t pos = 0;
  const std::size_t n = s.size();
  while (pos < n) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      count.add(kAscii.cls[b]);
      ++pos;
    } else {
      count.add(token_class(next_char(s, pos)));
    }
  }
  return count.tokens();
}

// Gives each line to exactly one block by trying the rules in a fixed order: blank, heading,
// fence, table, quote, list, and paragraph for the rest. The order settles overlaps; for instance,
// a list line that also starts a table becomes a table.
std::vector<MarkdownBlock> split_markdown_blocks(std::string_view text) {
  const std::vector<Line> line_list = helpers::line_spans(text);
  const LineView lines(text, line_list);
  const std::size_t n = lines.size();
  std::vector<MarkdownBlock> blocks;
  // Blank flags are needed for the current and the next line of most rules; compute them once.
  std::vector<std::uint8_t> blank(n);
  for (std::size_t j = 0; j < n; ++j) blank[j] = lines.blank(j);

  std::size_t j = 0;
  while (j < n) {
    std::string_view content = lines.content(j);
    BlockKind kind;
    std::uint8_t level = 0;
    std::size_t last = j;
    if (blank[j]) {
      kind = BlockKind::Blank;
      while (last + 1 < n && blank[last + 1]) ++last;
    } else if ((level = heading_level(content)) != 0) {
      kind = BlockKind::Heading;
    } else if (auto fence = fence_opener(content)) {
      kind = BlockKind::CodeFence;
      // A fence without a closing line runs to the end of the document, so this is the value to
      // keep if the search finds nothing.
      last = n - 1;
      for (std::size_t k = j + 1; k < n; ++k) {
        if (closes_fence(lines.content(k), *fence)) {
          last = k;
          break;
        }
      }
    } else if (lines.table_start(j)) {
      kind = BlockKind::Table;
      while (last + 1 < n && !blank[last + 1] &&
             lines.content(last + 1).find('|') != std::string_view::npos) {
        ++last;
      }
    } else if (is_quote_line(content)) {
      kind = BlockKind::Quote;
      while (last + 1 < n && is_quote_line(lines.content(last + 1))) ++last;
    } else if (is_list_item(content)) {
      kind = BlockKind::List;
      while (last + 1 < n && !blank[last + 1]) {
        std::string_view next = lines.content(last + 1);
        // Lines that begin with a space or tab continue the item above. A blank line or unindented
        // text ends the list, so items separated by blank lines become separate lists.
        bool indented = !next.empty() && (next[0] == ' ' || next[0] == '\t');
        if (!is_list_item(next) && !indented) break;
        ++last;
      }
    } else {
      kind = BlockKind::Paragraph;
      // A paragraph ends before any line that another rule would claim. These tests have to match
      // the branches above: a new kind of block missing here would be swallowed whenever it
      // directly follows a paragraph.
      while (last + 1 < n && !blank[last + 1]) {
        std::string_view next = lines.content(last + 1);
        if (is_heading_line(next) || fence_opener(next) || is_quote_line(next) ||
            is_list_item(next) || lines.table_start(last + 1)) {
          break;
        }
        ++last;
      }
    }
    // The end comes from the line's full span and not from its content end, so line breaks belong
    // to the blocks. The level is 0 for kinds other than headings, because heading_level returned
    // 0 for them.
    blocks.push_back({lines[j].start, lines[last].end, kind, level});
    j = last + 1;
  }
  return blocks;
}

// Drops the leading marks and then each '*', '_' and '`' wherever it stands, even inside a word:
// "## `my_name`" becomes "myname". Trailing '#' characters are kept.
std::string markdown_heading_title(std::string_view line) {
  std::size_t hashes = leading_run(line, '#');
  std::string stripped;
  stripped.reserve(line.size() - hashes);
  for (char c : line.substr(hashes)) {
    if (c != '*' && c != '_' && c != '`') stripped.push_back(c);
  }
  return std::string(trim_white_space(stripped));
}

std::string join_heading_path(std::span<const HeadingEntry> stack) {
  std::string path;
  for (const auto& entry : stack) {
    // A heading without a title still has its place on the stack, where it closes deeper levels,
    // but it adds no empty step to the path.
    if (entry.title.empty()) continue;
    if (!path.empty()) path += " > ";
    path += entry.title;
  }
  return path;
}

// Takes the first line with a bar that is not a heading. Heading lines must be passed over because
// for_each_section may have merged a heading into the table's block, and its title can contain a
// bar.
std::optional<TableHeaderSummary> table_header_summary(std::string_view text,
                                                       const MarkdownBlock& block) {
  if (block.kind != BlockKind::Table) return std::nullopt;
  std::size_t end = std::min<std::size_t>(block.end, text.size());
  std::size_t pos = std::min<std::size_t>(block.start, end);
  while (pos < end) {
    std::size_t nl = text.find('\n', pos);
    std::size_t stop = (nl == std::string_view::npos || nl >= end) ? end : nl;
    std::string_view content = text.substr(pos, stop - pos);
    std::size_t line_start = pos;
    pos = stop < end ? stop + 1 : end;
    if (is_heading_line(content) || content.find('|') == std::string_view::npos) continue;

    std::string summary;
    std::size_t chars = 0;
    std::size_t cell_start = 0;
    while (cell_start <= content.size()) {
      std::size_t bar = content.find('|', cell_start);
      std::size_t cell_end = bar == std::string_view::npos ? content.size() : bar;
      std::string_view cell = trim_white_space(content.substr(cell_start, cell_end - cell_start));
      cell_start = cell_end + 1;
      if (!cell.empty()) {
        std::size_t cell_chars = base::utf8_char_count(cell);
        if (!summary.empty()) {
          // A later cell is added whole or not at all; the 3 stands for the length of " | ".
          if (chars + cell_chars + 3 > kTableHeaderSummaryMaxChars) break;
          summary += " | ";
          chars += 3;
        }
        summary += cell;
        chars += cell_chars;
        // Only the first cell can go beyond the maximum, since later ones were checked before
        // being added. The cut is made at a character position, so it does not split a UTF-8
        // sequence.
        if (chars >= kTableHeaderSummaryMaxChars) {
          summary.resize(base::utf8_byte_offset_of_char(summary, kTableHeaderSummaryMaxChars));
          break;
        }
      }
      if (bar == std::string_view::npos) break;
    }
    // The first row with a bar decides: if all its cells are empty there is no summary, and later
    // rows are not tried.
    if (summary.empty()) return std::nullopt;
    // The offset tells chunk_document whether the header row lies before a chunk or already inside
    // it.
    return TableHeaderSummary{line_start, std::move(summary)};
  }
  return std::nullopt;
}

// Both a bar and a dash are required: "|:--|--:|" qualifies, while "---" alone does not, so a rule
// under a line containing a bar does not turn that line into a table.
bool is_table_separator_row(std::string_view line) {
  bool pipe = false;
  bool dash = false;
  for (char c : line) {
    if (c == '|') {
      pipe = true;
    } else if (c == '-') {
      dash = true;
    } else if (c != ':' && c != ' ' && c != '\t') {
      return false;
    }
  }
  return pipe && dash;
}

// The cells are views into the row, whose storage must outlive them. Empty inner cells are kept to
// preserve the columns: "| a | | c |" gives "a", "" and "c".
std::vector<std::string_view> split_table_row_cells(std::string_view row) {
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  while (true) {
    std::size_t bar = row.find('|', start);
    std::size_t stop = bar == std::string_view::npos ? row.size() : bar;
    cells.push_back(trim_white_space(row.substr(start, stop - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  std::string_view trimmed = trim_white_space(row);
  // A bar at either edge creates an empty cell outside the table, which is removed here. A lone
  // "|" yields two such cells and ends with none.
  if (trimmed.starts_with('|') && !cells.empty()) cells.erase(cells.begin());
  if (trimmed.ends_with('|') && !cells.empty()) cells.pop_back();
  return cells;
}

std::vector<std::string> split_pipe_row(std::string_view row) {
  std::string_view t = trim_white_space(row);
  // With bars on both ends only one is removed from each, so "||a|" keeps its empty first cell and
  // gives "" and "a". Otherwise all outer bars go, and "||a" gives just "a". An empty row gives
  // one empty cell, not an empty list.
  if (t.size() >= 2 && t.front() == '|' && t.back() == '|') {
    t = t.substr(1, t.size() - 2);
  } else {
    while (!t.empty() && t.front() == '|') t.remove_prefix(1);
    while (!t.empty() && t.back() == '|') t.remove_suffix(1);
  }
  std::vector<std::string> cells;
  std::size_t start = 0;
  while (true) {
    std::size_t bar = t.find('|', start);
    std::size_t stop = bar == std::string_view::npos ? t.size() : bar;
    cells.emplace_back(trim_white_space(t.substr(start, stop - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return cells;
}

std::optional<RowRangeHeading> parse_row_range_heading(std::string_view title, std::uint8_t level) {
  // Compiled once, on the first call. The name part is greedy, so if a title carries two such
  // suffixes the last one is read as the range and the earlier one stays in the name.
  static const RE2 pattern("^(.*) \\(第 ([0-9]+)-([0-9]+) 行\\)$");
  std::string name;
  re2::StringPiece first;
  re2::StringPiece last;
  if (!RE2::PartialMatch(title, pattern, &name, &first, &last)) return std::nullopt;
  RowRangeHeading out{std::move(name), 0, 0, level};
  // The pattern admits any number of digits, so a value too large for 64 bits is caught here, and
  // the title then counts as having no range. The pieces point into the title, which must stay
  // alive meanwhile.
  auto parse = [](re2::StringPiece digits, std::uint64_t& value) {
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
  };
  if (!parse(first, out.first_row) || !parse(last, out.last_row)) return std::nullopt;
  return out;
}

std::string render_table_rows(std::string_view text, const TableLocation& table,
                              std::uint64_t window_start, std::uint64_t window_end) {
  std::string out;
  std::size_t header_end = std::min<std::size_t>(table.header_end, text.size());
  std::size_t header_start = std::min<std::size_t>(table.header_start, header_end);
  std::vector<std::string_view> header =
      split_table_row_cells(text.substr(header_start, header_end - header_start));
  // Without header cells there are no names to pair the values with, so nothing is rendered.
  if (header.empty()) return out;

  std::size_t end = std::min<std::size_t>(table.table_end, text.size());
  std::size_t pos = std::min<std::size_t>(table.first_data_start, end);
  std::uint64_t number = 0;
  while (pos < end) {
    std::size_t nl = text.find('\n', pos);
    std::size_t stop = (nl == std::string_view::npos || nl >= end) ? end : nl;
    std::size_t line_start = pos;
    pos = stop < end ? stop + 1 : end;
    // Counted before the window test, so the number is the row's place in the whole table,
    // starting at 1, whichever window is asked for.
    ++number;
    // A row belongs to the window that contains its first byte. The window's end is exclusive, so
    // adjoining windows do not render a row twice.
    if (line_start < window_start || line_start >= window_end) continue;
    std::string_view line = text.substr(line_start, stop - line_start);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::vector<std::string_view> cells = split_table_row_cells(line);
    std::string pairs;
    std::size_t columns = std::min(cells.size(), header.size());
    for (std::size_t c = 0; c < columns; ++c) {
      if (header[c].empty() || cells[c].empty()) continue;
      // An overlong value is left out together with its column name, while the other pairs of the
      // row remain.
      if (base::utf8_char_count(cells[c]) > kTableRowValueMaxChars) continue;
      if (!pairs.empty()) pairs += "；";
      // With the headers 名称 and 价格, a second row of 苹果 and 5 becomes "[行 2] 名称=苹果；价格=5".
      pairs.append(header[c]).append("=").append(cells[c]);
    }
    // A row with no pairs prints nothing but has used up its number, so visible numbers may have
    // gaps.
    if (pairs.empty()) continue;
    out += "[行 ";
    out += std::to_string(number);
    out += "] ";
    out += pairs;
    out += "\n";
  }
  return out;
}

std::expected<std::vector<DocumentChunk>, ChunkError> chunk_document(
    std::string_view input, std::uint64_t title_allowance) {
  // All offsets from here on, including the start_byte and end_byte handed out, refer to this
  // normalized text and not to the input. The size limit is also measured on it.
  const std::string text = text::normalize_newlines(input);
  if (text.empty()) return std::unexpected(ChunkError::Empty);
  if (text.size() > kChunkDocumentMaxBytes) return std::unexpected(ChunkError::TooLarge);

  const std::vector<MarkdownBlock> blocks = split_markdown_blocks(text);
  const std::int64_t title = clamp_to_i64(title_allowance);

  std::vector<DocumentChunk> chunks;
  std::vector<Piece> pieces;
  std::vector<std::optional<TableHeaderSummary>> summaries;
  std::uint64_t output_bytes = 0;
  bool over_budget = false;
  for_each_section(text, blocks, [&](const Section& section) {
    summaries.clear();
    std::uint64_t widest_header = 0;
    for (const MarkdownBlock& b : section.blocks) {
      // One element is stored per block, even when there is no summary, because the lookup further
      // down uses the same index for both lists.
      summaries.push_back(table_header_summary(text, b));
      if (summaries.back()) {
        widest_header = std::max(widest_header, estimate_chunk_tokens(summaries.back()->summary));
      }
    }
    // The whole section shares one budget, so it reserves space for the widest table header. Three
    // of the terms are capped, which keeps the signed sum from overflowing and lets the
    // subtraction below go negative without wrapping.
    const std::int64_t prefix = title + static_cast<std::int64_t>(kChunkPrefixOverhead) +
                                clamp_to_i64(estimate_chunk_tokens(section.heading_path)) +
                                clamp_to_i64(widest_header);
    const std::int64_t room = std::max<std::int64_t>(0, kChunkTargetTokens - prefix);
    // A long title, path or header could use up the room completely; the floor then still leaves a
    // usable body, at the price of exceeding the target.
    const std::int64_t body = std::max<std::int64_t>(kChunkBodyFloor, room);
    // Makes the limit for table pieces the larger of body and room + title. With a room of 300
    // above the floor and a title of 20, table pieces may reach 320 while the others stop at 300.
    // If the floor already exceeds room + title, nothing is added.
    const std::int64_t table_extra = std::max<std::int64_t>(0, room + title - body);

    pieces.clear();
    for (const MarkdownBlock& b : section.blocks) {
      std::int64_t limit = b.kind == BlockKind::Table ? body + table_extra : body;
      cut_block(text, b, static_cast<std::uint64_t>(limit), pieces);
    }

    for (const ChunkSpan& span : group_pieces(text, pieces, static_cast<std::uint64_t>(body))) {
      std::size_t start = pieces[span.first_piece].start;
      std::size_t end = pieces[span.last_piece].end;
      std::string_view chunk_text = std::string_view(text).substr(start, end - start);
      // Chunks of only blanks and images are skipped before the ordinal is given, so ordinals stay
      // consecutive while the byte ranges may leave gaps.
      if (!has_indexable_line(chunk_text)) continue;
      // The section's blocks tile it in order, so at most one block holds `start` strictly
      // inside: the last one that begins before it.
      const std::string* header = nullptr;
      auto after = std::partition_point(section.blocks.begin(), section.blocks.end(),
                                        [&](const MarkdownBlock& b) { return b.start < start; });
      if (after != section.blocks.begin()) {
        auto k = static_cast<std::size_t>(after - section.blocks.begin()) - 1;
        const MarkdownBlock& b = section.blocks[k];
        // The header is attached only if its row lies before the chunk's start. A chunk that
        // begins at the table, or at the heading merged into it, already contains that row in its
        // text.
        if (b.kind == BlockKind::Table && start < b.end && summaries[k] &&
            summaries[k]->offset < start) {
          header = &summaries[k]->summary;
        }
      }
      // Every chunk copies its section's heading path: the output is charged before it is made.
      output_bytes += sizeof(DocumentChunk) + chunk_text.size() + section.heading_path.size() +
                      (header != nullptr ? header->size() : 0);
      if (output_bytes > kChunkOutputMaxBytes) {
        over_budget = true;
        // Leaves the span loop and also makes for_each_section stop. That early stop looks like a
        // normal end from outside, which is why the flag is set first.
        return false;
      }
      DocumentChunk chunk;
      chunk.text = std::string(chunk_text);
      chunk.heading_path = section.heading_path;
      if (header != nullptr) chunk.table_header = *header;
      chunk.ordinal = chunks.size();
      chunk.start_byte = start;
      chunk.end_byte = end;
      chunks.push_back(std::move(chunk));
    }
    return true;
  });
  // Tested before the empty case, because the limit may be hit while no chunk has been stored yet.
  // Chunks made so far are discarded, so a caller gets the whole document or an error.
  if (over_budget) return std::unexpected(ChunkError::TooLarge);
  // Reached when the text is not empty but holds nothing beyond blank lines and images.
  if (chunks.empty()) return std::unexpected(ChunkError::Empty);
  return chunks;
}

}  // namespace lorvex::rag
