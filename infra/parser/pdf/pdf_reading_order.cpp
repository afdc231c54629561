// Blocks are formed in one pass over the rows in content order: a row continues the nearest of the
// recent blocks whose last row stands just above it, overlaps it horizontally and has about its
// font size. Tables inside a block are joined to it by comparing block boxes pairwise (bounded
// per page). The cuts sort a part's blocks once per level, at most kMaxCutDepth levels. Within a
// part that cannot be cut, the order is a depth-first topological sort of the "comes before"
// relation, visiting blocks top to bottom (left to right at one height), so blocks the relation
// leaves free are read by their place on the page whatever order they were drawn in, and a cycle
// (overlapping blocks drawn in odd places) cannot stop it.
#include "infra/parser/pdf/pdf_reading_order.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace lorvex::parser::pdf {
namespace {

// Blocks looked back over when placing a row: the lines of one column are written close together
// in the content stream, and the bound keeps block forming linear in the rows.
constexpr std::size_t kBlockWindow = 32;
// How far below the last row of a block the next row's baseline may stand, in font sizes: the
// line spacing of text, with room for the extra space before a paragraph.
constexpr float kMaxLineStep = 1.45f;
// Rows whose font sizes differ more than this ratio belong to different blocks (a heading and
// its text, footnotes under the body, a part's title over its first chapter's in a contents).
constexpr float kMinSizeRatio = 0.9f;
// Overlaps narrower than this many points do not count: touching boxes are side by side.
constexpr float kOverlapSlack = 1.0f;
// The share of the shorter of two blocks their heights must overlap by for them to stand side by
// side.
constexpr float kMinSideOverlap = 0.5f;
// The most separator checks one page's ordering makes (a few milliseconds).
constexpr std::size_t kMaxOrderingSteps = 4'000'000;

struct Block {
  float x0, x1, y0, y1;
  bool horizontal;
  std::vector<std::size_t> rows;  // top to bottom
  // Rows of a table: same_line[k] says rows[k] stands on the line of rows[k - 1], right of it.
  std::vector<bool> same_line;
};

bool x_overlap(const Block& a, const Block& b) {
  return a.x0 < b.x1 - kOverlapSlack && b.x0 < a.x1 - kOverlapSlack;
}

// Whether two blocks stand side by side: their heights overlap by more than half the shorter one.
// Boxes of lines hold their fonts' ascent and descent, so a block starting just under another
// touches it by a few points without standing beside it.
bool side_by_side(const Block& a, const Block& b) {
  const float overlap = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  return overlap > kMinSideOverlap * std::min(a.y1 - a.y0, b.y1 - b.y0);
}

// Whether `row` continues `block`, and how far below its last row it stands.
bool continues(const Block& block, const TextRow& last, const TextRow& row, float& step) {
  if (!block.horizontal || !row.horizontal) return false;
  const float em = std::max(last.size, row.size);
  if (em <= 0) return false;
  step = row.baseline - last.baseline;
  if (step <= 0.3f * em || step > kMaxLineStep * em) return false;
  if (std::min(last.size, row.size) < kMinSizeRatio * em) return false;
  return row.x0 < last.x1 && row.x1 > last.x0;
}

std::vector<Block> form_blocks(const std::vector<TextRow>& rows) {
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TextRow& row = rows[i];
    Block* target = nullptr;
    float best = 0;
    const std::size_t floor = blocks.size() > kBlockWindow ? blocks.size() - kBlockWindow : 0;
    for (std::size_t b = blocks.size(); b > floor; --b) {
      Block& block = blocks[b - 1];
      float step = 0;
      if (continues(block, rows[block.rows.back()], row, step) &&
          (target == nullptr || step < best)) {
        target = &block;
        best = step;
      }
    }
    if (target == nullptr) {
      blocks.push_back(Block{row.x0, row.x1, row.y0, row.y1, row.horizontal, {i}, {}});
      continue;
    }
    target->x0 = std::min(target->x0, row.x0);
    target->x1 = std::max(target->x1, row.x1);
    target->y0 = std::min(target->y0, row.y0);
    target->y1 = std::max(target->y1, row.y1);
    target->rows.push_back(i);
  }
  return blocks;
}

// A block whose box lies inside another block's box, its rows standing on that block's baselines
// right of its rows, is the right-hand column of a table inside the outer block (a reference
// card's commands beside their descriptions under a paragraph spanning both): the two are read
// as one block, row by row, the cells of a row left to right. Two columns of text never lie
// inside one another's box.
constexpr float kBaselineSlack = 0.25f;  // font sizes
constexpr float kEnclosureSlack = 1.0f;  // points
// The share of the inner block's rows, in fifths, that must have a cell on their left.
constexpr std::size_t kMinAlignedFifths = 4;
// The most row comparisons one page's table finding makes.
constexpr std::size_t kMaxTableSteps = 2'000'000;

bool encloses(const Block& outer, const Block& inner) {
  return outer.x0 < inner.x0 && inner.x1 <= outer.x1 + kEnclosureSlack &&
         inner.y0 >= outer.y0 - kEnclosureSlack && inner.y1 <= outer.y1 + kEnclosureSlack;
}

// Rows of `inner` with a row of `outer` on their baseline that ends left of them (both blocks'
// rows run top to bottom).
std::size_t rows_with_left_cell(const Block& inner, const Block& outer,
                                const std::vector<TextRow>& rows) {
  std::size_t count = 0;
  std::size_t j = 0;
  for (std::size_t r : inner.rows) {
    const TextRow& row = rows[r];
    while (j < outer.rows.size() &&
           rows[outer.rows[j]].baseline < row.baseline - kBaselineSlack * row.size)
      ++j;
    if (j == outer.rows.size()) break;
    const TextRow& other = rows[outer.rows[j]];
    if (std::fabs(other.baseline - row.baseline) <=
            kBaselineSlack * std::max(row.size, other.size) &&
        other.x1 <= row.x0 + kOverlapSlack)
      ++count;
  }
  return count;
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

std::vector<Block> join_enclosed_tables(std::vector<Block> blocks,
                                        const std::vector<TextRow>& rows) {
  const std::size_t n = blocks.size();
  if (n < 2 || n > kMaxOrderedBlocks) return blocks;
  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  bool joined = false;
  std::size_t steps = 0;
  for (std::size_t b = 0; b < n && steps <= kMaxTableSteps; ++b) {
    const Block& inner = blocks[b];
    if (!inner.horizontal || inner.rows.size() < 2) continue;
    for (std::size_t a = 0; a < n; ++a) {
      const Block& outer = blocks[a];
      if (a == b || !outer.horizontal || !encloses(outer, inner)) continue;
      if ((steps += inner.rows.size() + outer.rows.size()) > kMaxTableSteps) break;
      const std::size_t aligned = rows_with_left_cell(inner, outer, rows);
      if (aligned < 2 || 5 * aligned < kMinAlignedFifths * inner.rows.size()) continue;
      parent[find_root(parent, b)] = find_root(parent, a);
      joined = true;
    }
  }
  if (!joined) return blocks;
  // Each table in place of its first block, its rows by baseline and then left to right.
  std::vector<Block> out;
  std::vector<bool> placed(n, false);
  std::vector<std::vector<std::size_t>> members(n);
  for (std::size_t i = 0; i < n; ++i) members[find_root(parent, i)].push_back(i);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t root = find_root(parent, i);
    if (members[root].size() == 1) {
      out.push_back(std::move(blocks[i]));
      continue;
    }
    if (placed[root]) continue;
    placed[root] = true;
    Block table{blocks[i].x0, blocks[i].x1, blocks[i].y0, blocks[i].y1, true, {}, {}};
    std::vector<std::size_t> all;
    for (std::size_t m : members[root]) {
      const Block& part = blocks[m];
      table.x0 = std::min(table.x0, part.x0);
      table.x1 = std::max(table.x1, part.x1);
      table.y0 = std::min(table.y0, part.y0);
      table.y1 = std::max(table.y1, part.y1);
      all.insert(all.end(), part.rows.begin(), part.rows.end());
    }
    std::stable_sort(all.begin(), all.end(), [&](std::size_t p, std::size_t q) {
      return rows[p].baseline < rows[q].baseline;
    });
    // Rows within the slack of a line's first row stand on that line, left to right.
    table.rows.reserve(all.size());
    table.same_line.reserve(all.size());
    for (std::size_t k = 0; k < all.size();) {
      const TextRow& first = rows[all[k]];
      std::size_t end = k + 1;
      while (end < all.size() && rows[all[end]].baseline - first.baseline <=
                                     kBaselineSlack * std::max(first.size, rows[all[end]].size))
        ++end;
      std::stable_sort(all.begin() + static_cast<std::ptrdiff_t>(k),
                       all.begin() + static_cast<std::ptrdiff_t>(end),
                       [&](std::size_t p, std::size_t q) { return rows[p].x0 < rows[q].x0; });
      for (std::size_t c = k; c < end; ++c) {
        table.rows.push_back(all[c]);
        table.same_line.push_back(c > k);
      }
      k = end;
    }
    out.push_back(std::move(table));
  }
  return out;
}

// Block indexes in reading order.
// `steps` counts the work of every part of one page ordered so far.
std::vector<std::size_t> reading_order(const std::vector<Block>& blocks, std::size_t& steps) {
  const std::size_t n = blocks.size();
  std::vector<std::size_t> order;
  order.reserve(n);
  if (n > kMaxOrderedBlocks) {
    for (std::size_t i = 0; i < n; ++i) order.push_back(i);
    return order;
  }
  // before[a * n + b]: block a is read before block b. Comparing the pairs costs n steps per
  // block, looking for blocks between two blocks side by side up to n steps per pair; past
  // kMaxOrderingSteps on one page the rest of the page keeps its content order, so a page
  // built to have many blocks side by side cannot take long.
  std::vector<std::uint8_t> before(n * n, 0);
  for (std::size_t a = 0; a < n; ++a) {
    if ((steps += n) > kMaxOrderingSteps) {
      order.clear();
      for (std::size_t i = 0; i < n; ++i) order.push_back(i);
      return order;
    }
    for (std::size_t b = 0; b < n; ++b) {
      if (a == b) continue;
      const Block& u = blocks[a];
      const Block& v = blocks[b];
      if (x_overlap(u, v)) {
        before[a * n + b] = u.y0 < v.y0 || (u.y0 == v.y0 && a < b);
        continue;
      }
      if (u.x1 > v.x0 + kOverlapSlack) continue;  // u is not left of v
      if (!side_by_side(u, v)) continue;
      // Side by side: left first, unless a block spanning the gap between them lies between
      // them vertically.
      const float top = std::min(u.y0, v.y0);
      const float bottom = std::max(u.y1, v.y1);
      bool separated = false;
      if ((steps += n) > kMaxOrderingSteps) {
        order.clear();
        for (std::size_t i = 0; i < n; ++i) order.push_back(i);
        return order;
      }
      for (std::size_t c = 0; c < n && !separated; ++c) {
        if (c == a || c == b) continue;
        const Block& w = blocks[c];
        separated = w.y1 > top && w.y0 < bottom && w.x0 < u.x1 && w.x1 > v.x0;
      }
      before[a * n + b] = !separated;
    }
  }
  enum : std::uint8_t { kNew, kOpen, kDone };
  std::vector<std::uint8_t> state(n, kNew);
  // Depth-first with an explicit stack: (block, next predecessor to look at).
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  std::vector<std::size_t> visit(n);
  for (std::size_t i = 0; i < n; ++i) visit[i] = i;
  std::stable_sort(visit.begin(), visit.end(), [&](std::size_t a, std::size_t b) {
    return blocks[a].y0 < blocks[b].y0 ||
           (blocks[a].y0 == blocks[b].y0 && blocks[a].x0 < blocks[b].x0);
  });
  for (std::size_t start_at = 0; start_at < n; ++start_at) {
    const std::size_t start = visit[start_at];
    if (state[start] != kNew) continue;
    stack.emplace_back(start, 0);
    state[start] = kOpen;
    while (!stack.empty()) {
      auto& [block, next] = stack.back();
      while (next < n && !(before[visit[next] * n + block] && state[visit[next]] == kNew)) ++next;
      if (next < n) {
        const std::size_t pred = visit[next++];
        state[pred] = kOpen;
        stack.emplace_back(pred, 0);
        continue;
      }
      state[block] = kDone;
      order.push_back(block);
      stack.pop_back();
    }
  }
  return order;
}

// Gutters and bands: a page (or a part of one) whose blocks leave a vertical strip of white
// from its top to its bottom, with columns of text on both sides, is read left of the strip
// first, then right of it (the columns of a reference card, whatever their boxes do beside one
// another); one that leaves horizontal strips across its whole width is read band by band, top
// to bottom (a heading across two columns, the columns, a footnote across both). Each part is cut
// again; a part without either is ordered by the "comes before" relation above.
// The narrowest gutter, in font sizes (the median of the part's blocks).
constexpr float kMinGutter = 1.0f;
// Each side of a gutter holds at least this many rows and a block at least this wide (in font
// sizes): the cells of a table and a listing's line numbers are no column of their own.
constexpr std::size_t kMinColumnRows = 3;
constexpr float kMinColumnBlockWidth = 10.0f;
// The height of letters above the baseline and below it, in font sizes.
constexpr float kCoreAscent = 0.8f;
constexpr float kCoreDescent = 0.25f;
// Cuts nested deeper than this leave the part to the relation.
constexpr int kMaxCutDepth = 40;
// The most blocks a page is cut with (each level of cuts sorts them); parts of more than
// kMaxOrderedBlocks keep their content order.
constexpr std::size_t kMaxCutBlocks = 100'000;

class Cutter {
 public:
  Cutter(const std::vector<Block>& blocks, const std::vector<TextRow>& rows,
         std::vector<std::size_t>& order)
      : blocks_(blocks), order_(order) {
    size_.reserve(blocks.size());
    for (const Block& block : blocks) {
      float size = 0;
      float top = block.y1, bottom = block.y0;
      for (std::size_t r : block.rows) {
        size = std::max(size, rows[r].size);
        top = std::min(top, rows[r].baseline - kCoreAscent * rows[r].size);
        bottom = std::max(bottom, rows[r].baseline + kCoreDescent * rows[r].size);
      }
      size_.push_back(size);
      // Boxes of real lines hold their fonts' whole ascent and descent, which for some fonts
      // (math fonts above all) reach over the next row; bands are found between the letters'
      // own heights. Lines written in another direction keep their boxes.
      top_.push_back(block.horizontal ? std::max(block.y0, top) : block.y0);
      bottom_.push_back(block.horizontal ? std::min(block.y1, bottom) : block.y1);
    }
  }

  void run(std::vector<std::size_t> ids, int depth) {
    if (ids.size() <= 1 || depth > kMaxCutDepth) return by_relation(ids);
    if (const std::size_t at = gutter(ids); at > 0) {
      const auto middle = ids.begin() + static_cast<std::ptrdiff_t>(at);
      run(std::vector<std::size_t>(ids.begin(), middle), depth + 1);
      run(std::vector<std::size_t>(middle, ids.end()), depth + 1);
      return;
    }
    std::vector<std::vector<std::size_t>> parts = bands(ids);
    if (parts.size() == 1) return by_relation(ids);
    for (auto& part : parts) run(std::move(part), depth + 1);
  }

 private:
  float width(std::size_t i) const { return blocks_[i].x1 - blocks_[i].x0; }

  // Sorts `ids` by left edge and returns where the widest gutter parts them, or 0.
  std::size_t gutter(std::vector<std::size_t>& ids) const {
    std::sort(ids.begin(), ids.end(),
              [&](std::size_t a, std::size_t b) { return blocks_[a].x0 < blocks_[b].x0; });
    std::vector<float> sizes;
    sizes.reserve(ids.size());
    std::size_t total_rows = 0;
    for (std::size_t i : ids) {
      sizes.push_back(size_[i]);
      total_rows += blocks_[i].rows.size();
    }
    const auto mid = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2);
    std::nth_element(sizes.begin(), mid, sizes.end());
    const float em = *mid;
    if (em <= 0) return 0;
    // The widest block from each position to the end.
    std::vector<float> widest_after(ids.size() + 1, 0);
    for (std::size_t k = ids.size(); k > 0; --k)
      widest_after[k - 1] = std::max(widest_after[k], width(ids[k - 1]));
    float reach = blocks_[ids[0]].x1;
    float widest_before = width(ids[0]);
    std::size_t rows_before = blocks_[ids[0]].rows.size();
    std::size_t best = 0;
    float best_gap = 0;
    for (std::size_t k = 1; k < ids.size(); ++k) {
      const float gap = blocks_[ids[k]].x0 - reach;
      if (gap >= kMinGutter * em && gap > best_gap && rows_before >= kMinColumnRows &&
          total_rows - rows_before >= kMinColumnRows &&
          widest_before >= kMinColumnBlockWidth * em &&
          widest_after[k] >= kMinColumnBlockWidth * em) {
        best = k;
        best_gap = gap;
      }
      reach = std::max(reach, blocks_[ids[k]].x1);
      widest_before = std::max(widest_before, width(ids[k]));
      rows_before += blocks_[ids[k]].rows.size();
    }
    return best;
  }

  // The bands of `ids` between horizontal strips of white, top to bottom.
  std::vector<std::vector<std::size_t>> bands(std::vector<std::size_t>& ids) const {
    std::sort(ids.begin(), ids.end(),
              [&](std::size_t a, std::size_t b) { return top_[a] < top_[b]; });
    std::vector<std::vector<std::size_t>> out(1);
    float bottom = bottom_[ids[0]];
    for (std::size_t i : ids) {
      if (!out.back().empty() && top_[i] > bottom) out.emplace_back();
      bottom = std::max(bottom, bottom_[i]);
      out.back().push_back(i);
    }
    return out;
  }

  // The relation sees the part's blocks in content order, the order it falls back to.
  void by_relation(std::vector<std::size_t>& ids) {
    std::sort(ids.begin(), ids.end());
    std::vector<Block> part;
    part.reserve(ids.size());
    for (std::size_t i : ids) {
      const Block& b = blocks_[i];
      part.push_back(Block{b.x0, b.x1, b.y0, b.y1, b.horizontal, {}, {}});
    }
    for (std::size_t k : reading_order(part, steps_)) order_.push_back(ids[k]);
  }

  const std::vector<Block>& blocks_;
  std::vector<std::size_t>& order_;
  std::vector<float> size_;
  std::vector<float> top_, bottom_;  // where the letters of a block stand
  std::size_t steps_ = 0;            // of the relation, over the whole page
};

std::vector<std::size_t> page_order(const std::vector<Block>& blocks,
                                    const std::vector<TextRow>& rows) {
  if (blocks.size() > kMaxCutBlocks) {
    std::size_t steps = 0;
    return reading_order(blocks, steps);
  }
  std::vector<std::size_t> order;
  order.reserve(blocks.size());
  std::vector<std::size_t> ids(blocks.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  Cutter(blocks, rows, order).run(std::move(ids), 0);
  return order;
}

bool ends_hyphenated_word(const std::string& out) {
  return out.size() >= 2 && out.back() == '-' &&
         std::isalpha(static_cast<unsigned char>(out[out.size() - 2]));
}

}  // namespace

std::string text_in_reading_order(const std::vector<TextRow>& rows) {
  const std::vector<Block> blocks = join_enclosed_tables(form_blocks(rows), rows);
  std::string out;
  bool first_block = true;
  for (std::size_t b : page_order(blocks, rows)) {
    std::size_t previous = 0;
    bool first_row = true;
    const Block& block = blocks[b];
    for (std::size_t k = 0; k < block.rows.size(); ++k) {
      const std::size_t r = block.rows[k];
      const TextRow& row = rows[r];
      if (!first_row && !block.same_line.empty() && block.same_line[k]) {
        out += ' ';
        out += row.text;
        previous = r;
        continue;
      }
      // A paragraph starts where the page's text structure says so, as long as the row follows
      // the previous one in the content stream too: rows of columns written line by line across
      // the page each start a structure block of their own.
      const bool paragraph = row.new_paragraph && r == previous + 1;
      // A word hyphenated at a line end within a paragraph is joined again ("docu-" + "ment").
      const bool joins = !first_row && !paragraph && ends_hyphenated_word(out) &&
                         !row.text.empty() && std::islower(static_cast<unsigned char>(row.text[0]));
      if (joins) {
        out.pop_back();
      } else if (!first_row) {
        out += paragraph ? "\n\n" : "\n";
      } else if (!first_block) {
        out += "\n\n";
      }
      out += row.text;
      first_row = false;
      previous = r;
    }
    first_block = false;
  }
  return out;
}

}  // namespace lorvex::parser::pdf
