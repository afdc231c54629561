// The workbench's list screen: header bar with the tab bar and badges, search line, list pane,
// separator and detail pane, footer; and the category picker box laid over it. A frame is a
// pure function of the state (with its derived values computed) and the terminal size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/workbench_tui/workbench_state.h"

namespace lorvex::cli::workbench {

// The five tab labels; with no active tab only "[1] Categories" is highlighted.
std::string tab_bar_line(std::optional<WorkbenchTab> active);
// Exactly `n` lines of the active tab's list, each fitted to `width`.
std::vector<std::string> list_pane_lines(const WorkbenchState& state, std::size_t width,
                                         std::size_t n);
// At least `n` lines describing the cursor entry of the active tab.
std::vector<std::string> detail_pane_lines(const WorkbenchState& state, std::size_t width,
                                           std::size_t n);
// The list screen (R - 2 lines), with the category picker laid over it when it is open.
std::vector<std::string> build_list_screen(const WorkbenchState& state, std::size_t columns,
                                           std::size_t rows);
// Lays the picker box over `frame`.
void overlay_category_picker(const WorkbenchState& state, std::vector<std::string>& frame,
                             std::size_t columns, std::size_t rows);

}  // namespace lorvex::cli::workbench
