// The document reader: see viewer.h.
#include "cli/workbench_tui/viewer.h"

#include <algorithm>

#include "cli/tui/pick_list.h"
#include "cli/tui/screen_text.h"
#include "cli/workbench_tui/markdown.h"
#include "core/base/utf8.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_reads.h"

namespace lorvex::cli::workbench {
namespace {

using tui::KeyCode;

using tui::msg;

// The reference points into the viewer, so it holds only until viewer_layout next replaces the
// line lists. The scroll offset is an index into whichever list is returned here.
const std::vector<std::string>& current_lines(const ViewerState& v) {
  return v.raw ? v.raw_lines : v.rendered_lines;
}

}  // namespace

// The reader opens even when the versions can't be listed or there are none; the body is then a
// message in place of the text.
void open_reader(WorkbenchState& state, const DocumentRow& row) {
  ViewerState v;
  v.id = row.id;
  v.title = row.title;
  v.category = row.category;
  auto versions = library::list_document_versions(*state.vault, row.id);
  if (versions && !versions->empty()) {
    // The newest version is found by its number, so the order of the list does not matter. The
    // empty check above must stay, because newest is dereferenced below.
    const auto newest =
        std::max_element(versions->begin(), versions->end(),
                         [](const auto& a, const auto& b) { return a.version_no < b.version_no; });
    auto body = library::read_version_markdown(*state.vault, newest->id);
    v.body = body ? *body : msg("cli.workbench.mod.unable_to_decrypt_body");
    // The total is the length of the list, not the highest number: versions 1, 2 and 5 give number
    // 5 and total 3.
    v.version_label = i18n::format_message("cli.workbench.mod.version_number_and_total",
                                           {{"ver_no", std::to_string(newest->version_no)},
                                            {"versions_count", std::to_string(versions->size())}});
  } else {
    v.body = msg("cli.workbench.mod.no_version_body_available");
    v.version_label = i18n::format_message("cli.workbench.mod.version_number_and_total",
                                           {{"ver_no", "1"}, {"versions_count", "0"}});
  }
  state.viewer = std::move(v);
  state.previous_frame.clear();
}

void viewer_layout(ViewerState& v, std::size_t width) {
  // Width is the only key to this cached layout, so code that changes the body of an open viewer
  // must also force a new layout.
  if (v.layout_width == width) return;
  v.layout_width = width;
  // Guarded because the width is unsigned and would wrap below 4. Width 80 wraps at 76, while
  // width 10 gives 6, which is raised to 20.
  const std::size_t wrap = std::max<std::size_t>(width >= 4 ? width - 4 : 0, 20);
  v.rendered_lines = render_markdown_terminal(v.body, wrap);
  v.raw_lines = render_numbered_source(v.body, wrap);
}

void viewer_find_next(ViewerState& v, std::size_t width) {
  const std::string q = tui::lower_case(tui::trim_white(v.search_query));
  if (q.empty()) return;
  viewer_layout(v, width);
  const auto& lines = current_lines(v);
  if (lines.empty()) return;
  // Escape sequences are removed before comparing, so colour codes inside a line can neither match
  // the query nor split a word.
  const auto hit = [&](std::size_t i) {
    return tui::lower_case(tui::strip_escape_sequences(lines[i])).find(q) != std::string::npos;
  };
  // Starts one line below the current top, so repeating the search moves on instead of finding the
  // same line again.
  for (std::size_t i = v.scroll_offset + 1; i < lines.size(); ++i) {
    if (hit(i)) {
      // The match becomes the top row even beyond the last full page; viewer_frame fills the rows
      // after the text with empty ones.
      v.scroll_offset = i;
      return;
    }
  }
  // The wrapped pass includes the current line, so a single match stays put. The bound covers an
  // offset beyond the end: offset 40 with 30 lines checks 0 to 29.
  for (std::size_t i = 0; i <= std::min(v.scroll_offset, lines.size() - 1); ++i) {
    if (hit(i)) {
      v.scroll_offset = i;
      return;
    }
  }
}

std::vector<std::string> viewer_frame(ViewerState& v, std::size_t W, std::size_t H) {
  viewer_layout(v, W);
  // Three rows are kept for the header, the prompt or help line and an empty last line: H = 24
  // leaves 21 for text.
  const std::size_t V = H > 3 ? H - 3 : 0;
  std::vector<std::string> frame;
  const std::string header = " \x1b[1;97m\U0001F4D6 " + tui::strip_control_chars(v.title) +
                             "\x1b[0m \x1b[90m[" + tui::strip_control_chars(v.category) +
                             "]\x1b[0m  \x1b[93m" + tui::strip_control_chars(v.version_label) +
                             "\x1b[0m  \x1b[36m" +
                             msg(v.raw ? "cli.workbench.viewer.viewer_mode_raw"
                                       : "cli.workbench.viewer.viewer_mode_rendered") +
                             "\x1b[0m";
  frame.push_back("\x1b[48;5;236m" + tui::pad_or_cut(header, W) + "\x1b[0m");
  const auto& lines = current_lines(v);
  for (std::size_t i = 1; i <= V; ++i) {
    const std::size_t index = v.scroll_offset + i - 1;
    frame.push_back(index < lines.size() ? "  " + tui::pad_or_cut(lines[index], W >= 2 ? W - 2 : 0)
                                         : std::string());
  }
  // The query stays on show after Enter, for as long as it is not empty, and takes the place of
  // the help line.
  if (v.search_active || !v.search_query.empty()) {
    frame.push_back(tui::pad_or_cut(
        i18n::format_message("cli.workbench.viewer.viewer_search_prompt",
                             {{"self_search_query", tui::strip_control_chars(v.search_query)}}),
        W));
  } else {
    const std::size_t max_lines = lines.size();
    // Measures how far the bottom visible row reaches: 200 lines, V = 21 and offset 30 give 51 *
    // 100 / 200 = 25. An empty text counts as 100, which avoids dividing by zero.
    const std::size_t percent =
        max_lines == 0 ? 100 : std::min(max_lines, V + v.scroll_offset) * 100 / max_lines;
    frame.push_back(
        "\x1b[48;5;236m" +
        tui::pad_or_cut(
            i18n::format_message("cli.workbench.viewer.viewer_navigation_help",
                                 {{"self_scroll_offset", std::to_string(v.scroll_offset + 1)},
                                  {"max_lines", std::to_string(max_lines)},
                                  {"percent", std::to_string(percent)}}),
            W) +
        "\x1b[0m");
  }
  frame.emplace_back();
  // Cuts the frame on terminals with fewer than three rows, where the fixed lines alone would
  // exceed H.
  frame.resize(H);
  return frame;
}

bool viewer_handle_key(WorkbenchState& state, const tui::KeyEvent& key, std::size_t W,
                       std::size_t H) {
  ViewerState& v = *state.viewer;
  // While the query is being typed, letters such as q and n are text, so this branch must come
  // before the commands.
  if (v.search_active) {
    switch (key.code) {
      case KeyCode::Backspace:
        if (!v.search_query.empty()) {
          // Steps back to the start of the last character: in a 3-byte "aé", byte 2 lies inside
          // the é, so the text is cut to 1 byte.
          v.search_query.resize(
              base::utf8_floor_boundary(v.search_query, v.search_query.size() - 1));
        }
        break;
      case KeyCode::Char:
        v.search_query += base::to_utf8(key.ch);
        break;
      case KeyCode::Enter:
        v.search_active = false;
        viewer_find_next(v, W);
        break;
      case KeyCode::Esc:
        v.search_query.clear();
        v.search_active = false;
        break;
      default:
        break;
    }
    return false;
  }
  // The limits below depend on the line count, which depends on the width, so the layout must be
  // current first.
  viewer_layout(v, W);
  const std::size_t V = H > 3 ? H - 3 : 0;
  const std::size_t count = current_lines(v).size();
  const std::size_t max_offset = count > V ? count - V : 0;
  // A page is two rows shorter than the text area, so some lines stay in view: H = 24 moves by 19
  // of 21 rows.
  const std::size_t page = std::max<std::size_t>(H > 5 ? H - 5 : 0, 1);
  const auto is = [&](char32_t c) { return key.is_char(c); };
  if (key.code == KeyCode::Up || is(U'k')) {
    if (v.scroll_offset > 0) --v.scroll_offset;
  } else if (key.code == KeyCode::Down || is(U'j')) {
    v.scroll_offset = std::min(v.scroll_offset + 1, std::max(max_offset, v.scroll_offset));
    if (v.scroll_offset > max_offset) v.scroll_offset = max_offset;
  } else if (key.code == KeyCode::PageUp || is(U'u')) {
    v.scroll_offset = v.scroll_offset > page ? v.scroll_offset - page : 0;
  } else if (key.code == KeyCode::PageDown || is(U' ') || is(U'd')) {
    v.scroll_offset = std::min(v.scroll_offset + page, max_offset);
  } else if (key.code == KeyCode::Home || is(U'g')) {
    v.scroll_offset = 0;
  } else if (key.code == KeyCode::End || is(U'G')) {
    v.scroll_offset = max_offset;
  } else if (is(U'/')) {
    v.search_query.clear();
    v.search_active = true;
  } else if (is(U'n')) {
    viewer_find_next(v, W);
  } else if (is(U'p')) {
    v.raw = !v.raw;
  } else if (key.code == KeyCode::Esc || is(U'q')) {
    // Here v refers to the viewer being destroyed and must not be used after this line.
    state.viewer.reset();
    state.previous_frame.clear();
    return true;
  }
  return false;
}

}  // namespace lorvex::cli::workbench
