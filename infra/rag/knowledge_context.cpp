// Evidence assembly. Positions are byte offsets into the version text after newline
// normalisation; a passage whose start lies outside its text or inside a character is treated as
// a passage without a table.
#include "infra/rag/knowledge_context.h"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/rag/budget.h"
#include "core/rag/chunker.h"
#include "core/rag/fusion.h"
#include "core/text/normalize.h"
#include "infra/library/document_reads.h"

namespace lorvex::rag {
namespace {

// The line [pos, next line feed) and the position after its line feed.
std::pair<std::string_view, std::size_t> line_at(std::string_view text, std::size_t pos,
                                                 std::size_t end) {
  // The line is cut at `end` even if the text goes on. For pos < end the returned position is
  // always greater than pos and at most `end`, which is what lets the callers' loops finish. With
  // "ab\ncd" and end 5, position 0 gives "ab" and 3, then "cd" and 5.
  std::size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos || nl >= end) nl = end;
  std::string_view line = text.substr(pos, nl - pos);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return {line, nl < end ? nl + 1 : end};
}

// One to six '#' from the first byte, then white space or the end of the line: "## A" and "##"
// count, "#tag" and seven hashes do not.
bool is_heading_line(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6) return false;
  if (hashes == line.size()) return true;
  std::size_t p = hashes;
  // Decodes a whole character, because Unicode white space may take several bytes; undecodable
  // bytes make the line no heading.
  auto c = base::utf8_next(line, p);
  return c && helpers::is_white_space(*c);
}

bool is_blank_line(std::string_view line) { return helpers::trim_white_space(line).empty(); }

}  // namespace

// An empty id and a failed read both give nullopt, so the caller cannot tell them apart. Newlines
// are normalised because passage offsets refer to that form; each CRLF left in would shift the
// later offsets by one.
std::optional<std::string> load_version_text(vault::Vault& vault, std::string_view version_id) {
  if (version_id.empty()) return std::nullopt;
  auto md = library::read_version_markdown(vault, version_id);
  if (!md) return std::nullopt;
  return text::normalize_newlines(*md);
}

// Splits the text on every call; for several passages of one version, pass blocks split once to
// the other overload.
TableSpan find_table_span(std::string_view text, std::uint64_t start_byte) {
  return find_table_span(text, split_markdown_blocks(text), start_byte);
}

TableSpan find_table_span(std::string_view text, std::span<const MarkdownBlock> blocks,
                          std::uint64_t start_byte) {
  TableSpan span;
  if (start_byte > text.size()) return span;
  // A start equal to the text size gets past the check above, so the bound is tested again before
  // the byte is read.
  if (start_byte < text.size() &&
      base::is_utf8_continuation(static_cast<unsigned char>(text[start_byte]))) {
    return span;
  }
  const MarkdownBlock* table = nullptr;
  for (const MarkdownBlock& b : blocks) {
    if (b.kind == BlockKind::Table && b.start <= start_byte && start_byte < b.end) {
      table = &b;
      break;
    }
  }
  if (table == nullptr) {
    // With no table around the start, a passage beginning just above one may still claim it, if
    // only blank or heading lines lie between. From byte 0 of "## Prices\n\n| a |" both lines
    // pass; from byte 3 the rest, "Prices", is neither, and the table is refused.
    for (const MarkdownBlock& b : blocks) {
      if (b.kind != BlockKind::Table || b.start <= start_byte) continue;
      bool only_blank_or_headings = true;
      for (std::size_t pos = start_byte; pos < b.start && only_blank_or_headings;) {
        auto [line, next] = line_at(text, pos, b.start);
        only_blank_or_headings = is_blank_line(line) || is_heading_line(line);
        pos = next;
      }
      if (only_blank_or_headings) table = &b;
      break;  // only the first table after the start may qualify
    }
  }
  if (table == nullptr) return span;

  std::size_t pos = table->start;
  const std::size_t end = std::min<std::size_t>(table->end, text.size());
  std::optional<std::pair<std::size_t, std::size_t>> header;
  while (pos < end) {
    auto [line, next] = line_at(text, pos, end);
    // The header is the first line with a pipe that is not a heading; lines before it in the block
    // are skipped.
    if (!is_heading_line(line) && line.find('|') != std::string_view::npos) {
      header = std::make_pair(pos, pos + line.size());
      pos = next;
      break;
    }
    pos = next;
  }
  if (!header) return span;
  if (split_table_row_cells(text.substr(header->first, header->second - header->first)).empty()) {
    return span;
  }
  // Skips any run of separator rows. In "| a |\n|---|\n| 1 |\n" the header is 0 to 5, the
  // separator starts at 6 and the body at 12. A table without rows ends up with body_start equal
  // to table_end.
  while (pos < end) {
    auto [line, next] = line_at(text, pos, end);
    if (!is_table_separator_row(line)) break;
    pos = next;
  }
  span.has_table = true;
  span.header_start = header->first;
  span.header_end = header->second;
  // Starts at the header line and not at the block, so skipped lines above the header stay out of
  // a merged table.
  span.table_start = header->first;
  span.table_end = end;
  span.body_start = std::min(pos, end);
  return span;
}

// Works in three passes: find each passage's table and render its rows, decide whether the best
// passage's table is merged whole, then emit in the input order. The budget chooses between forms
// of an item; it does not drop passages.
EvidenceContext build_evidence_context(std::vector<ContextPassage> passages, std::uint64_t budget,
                                       vault::Vault& vault, const VersionTextLoader& loader) {
  EvidenceContext out;
  if (passages.empty()) return out;

  std::unordered_map<std::string, std::optional<std::string>> texts;
  std::unordered_map<std::string, std::vector<MarkdownBlock>> blocks;
  // Loads each version once and remembers failures too. The returned reference stays valid as more
  // versions are added, since unordered_map does not move its elements when it grows.
  auto version_text = [&](const std::string& version_id) -> const std::optional<std::string>& {
    auto it = texts.find(version_id);
    if (it == texts.end()) {
      it = texts.emplace(version_id, loader ? loader(vault, version_id) : std::nullopt).first;
    }
    return it->second;
  };

  const std::size_t n = passages.size();
  std::vector<TableSpan> spans(n);
  std::vector<std::optional<std::string>> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ContextPassage& p = passages[i];
    const auto& text = version_text(p.version_id);
    if (!text) continue;
    auto b = blocks.find(p.version_id);
    if (b == blocks.end()) b = blocks.emplace(p.version_id, split_markdown_blocks(*text)).first;
    spans[i] = find_table_span(*text, b->second, p.start_byte);
    if (!spans[i].has_table) continue;
    const TableSpan& s = spans[i];
    const TableLocation loc{s.header_start, s.header_end, s.body_start, s.table_end};
    // The range is clipped to the table body, so a passage starting on the header begins with the
    // first row and one running past the table stops at its end.
    std::string r = render_table_rows(*text, loc, std::max(p.start_byte, s.body_start),
                                      std::min(s.table_end, p.end_byte));
    if (!r.empty()) rows[i] = std::move(r);
  }

  // The whole-table merge: the best table passage (later wins on equal scores) and its group.
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < n; ++i) {
    if (!spans[i].has_table) continue;
    // Keys are compared in place of the floats because a comparison with NaN is always false and
    // would make the choice depend on order.
    if (!best ||
        float_total_order_key(passages[i].score) >= float_total_order_key(passages[*best].score)) {
      best = i;
    }
  }
  std::optional<ContextPassage> merged;
  std::string merged_rows;
  std::vector<bool> in_group(n, false);
  if (best) {
    const TableSpan& bs = spans[*best];
    const std::string& bv = passages[*best].version_id;
    for (std::size_t i = 0; i < n; ++i) {
      in_group[i] = spans[i].has_table && passages[i].version_id == bv &&
                    spans[i].table_start == bs.table_start && spans[i].table_end == bs.table_end;
    }
    // The dereference holds because has_table is set only for a version whose text was loaded.
    const std::string& text = *version_text(bv);
    const TableLocation loc{bs.header_start, bs.header_end, bs.body_start, bs.table_end};
    merged_rows = render_table_rows(text, loc, bs.body_start, bs.table_end);
    std::uint64_t others = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (in_group[i]) continue;
      // Passages outside the group are counted as rows where they have them, otherwise by content.
      others += estimate_tokens(rows[i] ? *rows[i] : passages[i].content);
    }
    const std::uint64_t whole = estimate_tokens(merged_rows);
    // The whole table must fit beside everything else: with a budget of 1000 and 600 tokens of
    // table, others of 300 allow the merge and 500 prevent it. A group of one passage is widened
    // to its whole table in the same way.
    if (!merged_rows.empty() && whole <= kMaxMergedTableTokens && whole + others <= budget) {
      std::optional<std::size_t> first;
      // NaN scores are skipped below, so a group with nothing but NaN keeps negative infinity.
      float score = -std::numeric_limits<float>::infinity();
      ContextPassage item;
      for (std::size_t i = 0; i < n; ++i) {
        if (!in_group[i]) continue;
        // The passage that starts earliest supplies title and heading path, while chunk ids are
        // gathered from the whole group.
        if (!first || passages[i].start_byte < passages[*first].start_byte) first = i;
        for (const auto& id : passages[i].chunk_ids) item.chunk_ids.push_back(id);
        if (!std::isnan(passages[i].score)) score = std::max(score, passages[i].score);
      }
      const ContextPassage& f = passages[*first];
      item.document_id = f.document_id;
      item.version_id = f.version_id;
      item.title = f.title;
      item.heading_path = f.heading_path;
      item.content = text.substr(bs.table_start, bs.table_end - bs.table_start);
      item.start_byte = bs.table_start;
      item.end_byte = bs.table_end;
      item.score = score;
      merged = std::move(item);
    }
  }

  std::uint64_t running = 0;
  auto emit = [&](ContextPassage item, const std::optional<std::string>& item_rows) {
    const std::size_t position = out.items.size();
    // Rows are attached only while they fit; otherwise the raw content is counted, even past the
    // budget. With budget 100 and 70 used, rows of 40 are refused; content of 25 makes 95, and
    // later rows of 5 still fit.
    if (item_rows && estimate_tokens(*item_rows) + running <= budget) {
      running += estimate_tokens(*item_rows);
      out.table_rows.emplace(position, *item_rows);
    } else {
      running += estimate_tokens(item.content);
    }
    out.items.push_back(std::move(item));
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (merged && in_group[i]) {
      // The merged table takes the best passage's place and the rest of the group is dropped. The
      // optional stays engaged after the move, so later members are still skipped.
      if (i == *best) emit(std::move(*merged), merged_rows);
      continue;
    }
    emit(std::move(passages[i]), rows[i]);
  }
  return out;
}

}  // namespace lorvex::rag
