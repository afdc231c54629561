// Blocks are formed in one pass over the rows in content order: a row continues the nearest of the
// recent blocks whose last row stands just above it, overlaps it horizontally and has about its
// font size. The order of the blocks is a depth-first topological sort of the "comes before"
// relation, visiting blocks top to bottom (left to right at one height), so blocks the relation
// leaves free are read by their place on the page whatever order they were drawn in, and a cycle
// (overlapping blocks drawn in odd places) cannot stop it.
#include "infra/parser/pdf/pdf_reading_order.h"

#include <algorithm>
#include <cctype>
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
      blocks.push_back(Block{row.x0, row.x1, row.y0, row.y1, row.horizontal, {i}});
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

// Block indexes in reading order.
std::vector<std::size_t> reading_order(const std::vector<Block>& blocks) {
  const std::size_t n = blocks.size();
  std::vector<std::size_t> order;
  order.reserve(n);
  if (n > kMaxOrderedBlocks) {
    for (std::size_t i = 0; i < n; ++i) order.push_back(i);
    return order;
  }
  // before[a * n + b]: block a is read before block b. Looking for blocks between two blocks
  // side by side costs up to n steps per pair; past kMaxOrderingSteps the page keeps its
  // content order, so a page built to have many blocks side by side cannot take long.
  std::vector<std::uint8_t> before(n * n, 0);
  std::size_t steps = 0;
  for (std::size_t a = 0; a < n; ++a) {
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

bool ends_hyphenated_word(const std::string& out) {
  return out.size() >= 2 && out.back() == '-' &&
         std::isalpha(static_cast<unsigned char>(out[out.size() - 2]));
}

}  // namespace

std::string text_in_reading_order(const std::vector<TextRow>& rows) {
  const std::vector<Block> blocks = form_blocks(rows);
  std::string out;
  bool first_block = true;
  for (std::size_t b : reading_order(blocks)) {
    std::size_t previous = 0;
    bool first_row = true;
    for (std::size_t r : blocks[b].rows) {
      const TextRow& row = rows[r];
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
