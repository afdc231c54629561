// Input line rendering and cluster steps: see input_line.h.
#include "cli/repl/input_line.h"

#include <algorithm>
#include <vector>

#include "cli/output/terminal.h"
#include "core/base/utf8.h"

namespace lorvex::cli::repl {
namespace {

// Fits the prompt and the typed text into one row and finds the cluster borders the cursor moves
// between. render_input_line measures the input through clusters_of, picks a run of clusters
// around the cursor that fits beside the prompt, and reports the column where the cursor lands.
// Offsets are bytes and widths are screen columns; the two must not be mixed.
struct Cluster {
  std::size_t start = 0;
  std::size_t end = 0;
  unsigned width = 0;
};

std::vector<Cluster> clusters_of(std::string_view text) {
  std::vector<Cluster> out;
  std::size_t offset = 0;
  output::for_each_cluster(text, [&](std::string_view cluster, unsigned width) {
    out.push_back({offset, offset + cluster.size(), width});
    offset += cluster.size();
  });
  return out;
}

}  // namespace

RenderedInput render_input_line(std::string_view input, std::size_t cursor, std::uint16_t columns) {
  if (columns <= 1) return {};
  // One column stays free, so a cursor behind the last character still has a place in the row.
  const std::size_t available = columns - 1u;
  std::string line;
  std::size_t prompt_width = 0;
  bool prompt_cut = false;
  output::for_each_cluster(kPrompt, [&](std::string_view cluster, unsigned width) {
    if (prompt_cut || prompt_width + width > available) {
      // Once one cluster does not fit, the later ones are dropped too, even narrower ones, so the
      // prompt loses only its tail.
      prompt_cut = true;
      return;
    }
    line += cluster;
    prompt_width += width;
  });
  const std::size_t room = available > prompt_width ? available - prompt_width : 0;
  const auto clusters = clusters_of(input);
  std::size_t c_index = clusters.size();  // index of the cluster holding the cursor
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    // A cursor on a border belongs to the cluster that starts there. At the end of the text none
    // matches and the index stays one past the last.
    if (cursor < clusters[i].end) {
      c_index = i;
      break;
    }
  }
  std::size_t total = 0;
  for (const auto& k : clusters) total += k.width;
  std::size_t lo = c_index, hi = c_index;  // the window is clusters [lo, hi)
  if (total <= room) {
    lo = 0;
    hi = clusters.size();
  } else {
    // Grows the window in turns, left first, until the next cluster does not fit. With 15
    // one-column letters, room 10 and the cursor at 7, it takes 6, 7, 5, 8 and so on and ends at
    // [2, 12). At the end of the text only the left side can grow, which gives [5, 15).
    std::size_t width = 0;
    bool left_turn = true;
    for (;;) {
      const bool can_left = lo > 0;
      const bool can_right = hi < clusters.size();
      if (!can_left && !can_right) break;
      const bool take_left = can_left && (left_turn || !can_right);
      const Cluster& next = take_left ? clusters[lo - 1] : clusters[hi];
      if (width + next.width > room) break;
      width += next.width;
      if (take_left) {
        --lo;
      } else {
        ++hi;
      }
      left_turn = !take_left;
    }
  }
  const std::size_t window_start = lo < clusters.size() ? clusters[lo].start : input.size();
  const std::size_t window_end = hi < clusters.size() ? clusters[hi].start : input.size();
  std::size_t before = 0;
  for (std::size_t i = lo; i < c_index && i < clusters.size(); ++i) before += clusters[i].width;
  line.append(input.substr(window_start, window_end - window_start));
  RenderedInput out;
  out.line = std::move(line);
  // The column counts from 0 and is capped at the last column of the row.
  out.cursor_column = static_cast<std::uint16_t>(std::min(prompt_width + before, available));
  return out;
}

std::size_t next_grapheme_boundary(std::string_view text, std::size_t position) {
  const std::size_t p = base::utf8_floor_boundary(text, std::min(position, text.size()));
  std::size_t end = text.size();
  bool first = true;
  output::for_each_cluster(text.substr(p), [&](std::string_view cluster, unsigned) {
    // The walk cannot be stopped early, so the later clusters are ignored. At the end of the text
    // there is no cluster and the result stays text.size().
    if (!first) return;
    first = false;
    end = p + cluster.size();
  });
  return end;
}

std::size_t prev_grapheme_boundary(std::string_view text, std::size_t position) {
  // Walks from the start of the text, because where a cluster begins can depend on what stands
  // before it. For "abc" at 2 the last cluster starts at 1; at position 0 the result is 0.
  const std::size_t p = base::utf8_floor_boundary(text, std::min(position, text.size()));
  std::size_t last = 0, offset = 0;
  output::for_each_cluster(text.substr(0, p), [&](std::string_view cluster, unsigned) {
    last = offset;
    offset += cluster.size();
  });
  return last;
}

}  // namespace lorvex::cli::repl
