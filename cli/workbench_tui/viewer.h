// The workbench's full-screen document reader: the latest version of one document, rendered
// from Markdown or as numbered source lines, with scrolling and a text search.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/tui/terminal_events.h"
#include "cli/workbench_tui/workbench_state.h"

namespace lorvex::cli::workbench {

// Builds the reader for the document row (replacing any previous one) and discards the
// previous frame.
void open_reader(WorkbenchState& state, const DocumentRow& row);
// Lays the body out again when the terminal width changed since the last layout.
void viewer_layout(ViewerState& viewer, std::size_t width);
// Moves to the next line holding the search text (wrapping to the top); nothing without a match.
void viewer_find_next(ViewerState& viewer, std::size_t width);
// The reader's frame: H lines.
std::vector<std::string> viewer_frame(ViewerState& viewer, std::size_t width, std::size_t height);
// A key for the reader; true when the reader closed.
bool viewer_handle_key(WorkbenchState& state, const tui::KeyEvent& key, std::size_t width,
                       std::size_t height);

}  // namespace lorvex::cli::workbench
