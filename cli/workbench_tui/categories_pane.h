// The workbench's categories pane: every local document category with its document count plus
// the fixed "Uncategorized" entry; creating, renaming (merging when the name is taken), merging
// and deleting categories, and jumping to the documents of one category. Only the local library
// changes; remote wiki articles are never touched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/terminal_events.h"
#include "cli/workbench_tui/workbench_state.h"

namespace lorvex::cli::workbench {

struct CategoryActionResult {
  std::string text;
  bool is_error = false;
  std::optional<std::string> extra;  // always empty here
  bool list_changed = false;
};

// Reloads the rows and the uncategorized count (failures: empty list, 0), returns to browsing
// and clamps the cursor to the "Uncategorized" entry.
void refresh_category_list(CategoriesPane& pane, vault::Vault& vault);
// Renames the category; a name taken by another category merges into it.
CategoryActionResult apply_category_rename(CategoriesPane& pane, vault::Vault& vault,
                                           const std::string& category_id,
                                           const std::string& new_name);

struct PaneOutcome {
  enum class Kind { Stay, Quit, JumpTab, ViewDocuments };
  Kind kind = Kind::Stay;
  int jump_tab = 0;                     // 2 to 5
  std::optional<std::string> category;  // ViewDocuments: the name, none for Uncategorized
  std::optional<StatusMessage> message;
  bool documents_changed = false;
};

PaneOutcome categories_pane_key(CategoriesPane& pane, vault::Vault& vault, const tui::KeyEvent& key,
                                std::size_t rows);
// Applies an outcome to the workbench; true when the workbench ends.
bool apply_pane_outcome(WorkbenchState& state, const PaneOutcome& outcome);
// Moves the scroll offset so the highlighted entry is visible on a terminal of `height` rows.
void follow_pane_scroll(CategoriesPane& pane, std::size_t height);
// The pane's frame: height - 2 lines, each fitted to width - 2.
std::vector<std::string> categories_pane_frame(const WorkbenchState& state, std::size_t width,
                                               std::size_t height);

}  // namespace lorvex::cli::workbench
