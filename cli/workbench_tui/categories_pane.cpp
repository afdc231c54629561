// The categories pane: see categories_pane.h.
#include "cli/workbench_tui/categories_pane.h"

#include <algorithm>

#include "cli/commands/error_texts.h"
#include "cli/tui/screen_text.h"
#include "cli/workbench_tui/ui.h"
#include "core/base/utf8.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/category_store.h"

namespace lorvex::cli::workbench {
namespace {

using i18n::format_message;
using tui::KeyCode;

using tui::msg;

// Runs the category list of the workbench as a small state machine: a key is read according to
// pane.mode, which is text entry, merge target choice, confirmation or plain browsing. A key that
// changes the library reloads the rows and returns a PaneOutcome, which apply_pane_outcome then
// carries over to the workbench's documents, filters and tabs. The frame is drawn from the same
// state without changing it. Rows are addressed by index, and the index equal to rows.size()
// stands for the uncategorized entry.
StatusMessage error_message(const vault::VaultError& e) {
  return {std::string(commands::vault_error_message(e)), true};
}

std::size_t char_count(const std::string& t) { return base::utf8_char_count(t); }

PaneOutcome with_message(std::string text, bool is_error) {
  PaneOutcome o;
  o.message = StatusMessage{std::move(text), is_error};
  return o;
}

}  // namespace

void refresh_category_list(CategoriesPane& pane, vault::Vault& vault) {
  pane.rows.clear();
  if (auto rows = library::list_categories_with_counts(vault)) {
    for (auto& r : *rows) pane.rows.push_back({r.id, r.name, r.document_count});
  }
  auto uncategorized = library::count_uncategorized_documents(vault);
  pane.uncategorized_count = uncategorized ? *uncategorized : 0;
  // The mode goes with the rows, since a CategoryMergePick holds row indices that may no longer
  // exist. A pointer into pane.mode must not be used after this call.
  pane.mode = std::monostate{};
  // rows.size() is a valid position. With the cursor on 5 and three rows left it becomes 3.
  pane.cursor = std::min(pane.cursor, pane.rows.size());
}

// On failure nothing is reloaded and list_changed stays false. new_name is read again after the
// reload, so it must not refer into pane.rows; the callers pass a string from their own copy of
// the mode.
CategoryActionResult apply_category_rename(CategoriesPane& pane, vault::Vault& vault,
                                           const std::string& category_id,
                                           const std::string& new_name) {
  auto outcome = library::rename_category(vault, category_id, new_name);
  if (!outcome) {
    return {std::string(commands::vault_error_message(outcome.error())), true, std::nullopt, false};
  }
  // category_id may refer to an id inside pane.rows, as it does when a new name is entered, so it
  // must not be read once the rows are cleared here.
  refresh_category_list(pane, vault);
  if (outcome->merged) {
    return {format_message("cli.workbench.categories.merged",
                           {{"count", std::to_string(outcome->moved)}}),
            false, std::nullopt, true};
  }
  return {format_message("cli.workbench.categories.renamed",
                         {{"name", std::string(tui::trim_white(new_name))}}),
          false, std::nullopt, true};
}

// The modes are tested in turn and each returns before the next, so a letter such as q or d is
// plain text while a name is typed and a command only outside text entry. n is stale after a
// reload and is not used there.
PaneOutcome categories_pane_key(CategoriesPane& pane, vault::Vault& vault, const tui::KeyEvent& key,
                                std::size_t /*rows*/) {
  const std::size_t n = pane.rows.size();
  if (auto* input = std::get_if<CategoryTextInput>(&pane.mode)) {
    switch (key.code) {
      case KeyCode::Backspace:
        if (!input->text.empty()) {
          // size() - 1 may fall inside a multi-byte character, so the cut moves back to where that
          // character starts. For "aé", three bytes, it goes from 2 to 1 and leaves "a".
          input->text.resize(base::utf8_floor_boundary(input->text, input->text.size() - 1));
        }
        return {};
      case KeyCode::Char:
        // The limit counts characters, not bytes: the 64th is accepted and the 65th ignored.
        if (char_count(input->text) < 64) input->text += base::to_utf8(key.ch);
        return {};
      case KeyCode::Esc:
        pane.mode = std::monostate{};
        return {};
      case KeyCode::Enter:
        break;
      default:
        return {};
    }
    // A copy, since input points into pane.mode, which both the reload and the reset below
    // replace.
    const CategoryTextInput typed = *input;
    if (!typed.rename_of) {
      auto created = library::create_category(vault, typed.text);
      // The mode is still text entry here, so after a failed creation the typed name stays for
      // correction.
      if (!created) {
        PaneOutcome o;
        o.message = error_message(created.error());
        return o;
      }
      refresh_category_list(pane, vault);
      // The new row is looked up by id, because its place depends on the order of the reloaded
      // list.
      for (std::size_t i = 0; i < pane.rows.size(); ++i) {
        if (pane.rows[i].id == created->id) pane.cursor = i;
      }
      PaneOutcome o = with_message(
          format_message("cli.workbench.categories.created", {{"name", typed.text}}), false);
      o.documents_changed = true;
      return o;
    }
    // Unlike creation, a rename leaves text entry before anything can fail, so an error returns to
    // browsing.
    pane.mode = std::monostate{};
    const auto renamed = std::find_if(pane.rows.begin(), pane.rows.end(),
                                      [&](const auto& r) { return r.id == *typed.rename_of; });
    if (renamed == pane.rows.end()) return with_message(msg("cli.workbench.categories.gone"), true);
    auto found = library::find_category(vault, typed.text);
    // A match with the same id is the category itself, for example when its name is entered
    // unchanged, and needs no question. A failed lookup goes on to the rename, which reports its
    // own error or merge.
    if (found && *found && (*found)->id != renamed->id) {
      pane.mode = ConfirmMerge{renamed->count, renamed->id,    (*found)->id,
                               renamed->name,  (*found)->name, true};
      return {};
    }
    auto result = apply_category_rename(pane, vault, renamed->id, typed.text);
    PaneOutcome o = with_message(result.text, result.is_error);
    o.documents_changed = result.list_changed;
    return o;
  }
  if (auto* pick = std::get_if<CategoryMergePick>(&pane.mode)) {
    if (key.code == KeyCode::Up || key.is_char(U'k')) {
      // The decrement sits in the condition, so the body sees target - 1 down to 0 and the
      // unsigned index cannot wrap there. The source row is skipped: with source 1 and target 2,
      // Up lands on 0. With no other row above, the target stays.
      for (std::size_t i = pick->target; i-- > 0;) {
        if (i != pick->from) {
          pick->target = i;
          break;
        }
      }
    } else if (key.code == KeyCode::Down || key.is_char(U'j')) {
      // Stopping before n keeps the uncategorized entry from becoming a target.
      for (std::size_t i = pick->target + 1; i < n; ++i) {
        if (i != pick->from) {
          pick->target = i;
          break;
        }
      }
    } else if (key.code == KeyCode::Enter) {
      // Both indices are in range because picking starts only with two or more rows and a reload
      // ends it. Ids and names are copied into the question, so the answer no longer depends on
      // row positions.
      const auto& from = pane.rows[pick->from];
      const auto& into = pane.rows[pick->target];
      pane.mode = ConfirmMerge{from.count, from.id, into.id, from.name, into.name, false};
    } else if (key.code == KeyCode::Esc || key.is_char(U'q')) {
      pane.mode = std::monostate{};
    }
    return {};
  }
  if (std::holds_alternative<ConfirmDelete>(pane.mode) ||
      std::holds_alternative<ConfirmMerge>(pane.mode)) {
    // The question is copied and closed before the key is looked at, so any key answers it: y or Y
    // carries on, the others cancel. The pointers below refer to this copy, which outlives the
    // reload.
    const CategoriesMode confirm = pane.mode;
    pane.mode = std::monostate{};
    if (!key.is_char(U'y') && !key.is_char(U'Y')) {
      return with_message(msg("cli.workbench.categories.canceled"), false);
    }
    if (const auto* del = std::get_if<ConfirmDelete>(&confirm)) {
      auto removed = library::remove_category(vault, del->id);
      if (!removed) {
        PaneOutcome o;
        o.message = error_message(removed.error());
        return o;
      }
      refresh_category_list(pane, vault);
      PaneOutcome o = with_message(
          format_message("cli.workbench.categories.deleted", {{"count", std::to_string(*removed)}}),
          false);
      o.documents_changed = true;
      return o;
    }
    const auto& merge = std::get<ConfirmMerge>(confirm);
    // A question that came from a rename is finished as a rename to the other category's name,
    // which merges; one from the target list merges by the two ids.
    if (merge.from_rename) {
      auto result = apply_category_rename(pane, vault, merge.from_id, merge.into_name);
      PaneOutcome o = with_message(result.text, result.is_error);
      o.documents_changed = result.list_changed;
      return o;
    }
    auto moved = library::merge_categories(vault, merge.from_id, merge.into_id);
    if (!moved) {
      PaneOutcome o;
      o.message = error_message(moved.error());
      return o;
    }
    refresh_category_list(pane, vault);
    PaneOutcome o = with_message(
        format_message("cli.workbench.categories.merged", {{"count", std::to_string(*moved)}}),
        false);
    o.documents_changed = true;
    return o;
  }
  // Browse.
  const bool on_category = pane.cursor < n;
  PaneOutcome o;
  if (key.code == KeyCode::Up || key.is_char(U'k')) {
    if (pane.cursor > 0) --pane.cursor;
  } else if (key.code == KeyCode::Down || key.is_char(U'j')) {
    pane.cursor = std::min(pane.cursor + 1, n);
  } else if (key.code == KeyCode::PageUp) {
    // Tested before subtracting, since the cursor is unsigned: 23 becomes 13, and 7 becomes 0
    // instead of wrapping.
    pane.cursor = pane.cursor > 10 ? pane.cursor - 10 : 0;
  } else if (key.code == KeyCode::PageDown) {
    pane.cursor = std::min(pane.cursor + 10, n);
  } else if (key.code == KeyCode::Home) {
    pane.cursor = 0;
  } else if (key.code == KeyCode::End) {
    pane.cursor = n;
  } else if (key.code == KeyCode::Enter) {
    o.kind = PaneOutcome::Kind::ViewDocuments;
    if (on_category) o.category = pane.rows[pane.cursor].name;
  } else if (key.code == KeyCode::Tab) {
    o.kind = PaneOutcome::Kind::JumpTab;
    o.jump_tab = 2;
  } else if (key.code == KeyCode::Char && key.ch >= U'2' && key.ch <= U'5') {
    o.kind = PaneOutcome::Kind::JumpTab;
    o.jump_tab = static_cast<int>(key.ch - U'0');
  } else if (key.is_char(U'n')) {
    pane.mode = CategoryTextInput{};
  } else if (key.is_char(U'r') || key.is_char(U'm') || key.is_char(U'd')) {
    // This also guards the row access below, which needs a cursor less than n.
    if (!on_category)
      return with_message(msg("cli.workbench.categories.uncategorized_readonly"), true);
    const auto& row = pane.rows[pane.cursor];
    if (key.is_char(U'r')) {
      // The id marks the entry as a rename; the empty input opened by n has none and creates a
      // category.
      pane.mode = CategoryTextInput{row.name, row.id};
    } else if (key.is_char(U'd')) {
      pane.mode = ConfirmDelete{row.id, row.name, row.count};
    } else if (n < 2) {
      return with_message(msg("cli.workbench.categories.need_two_to_merge"), true);
    } else {
      // The first target is row 0 unless that is the source, then row 1, which exists because n is
      // at least 2 here.
      pane.mode =
          CategoryMergePick{pane.cursor, pane.cursor == 0 ? std::size_t{1} : std::size_t{0}};
    }
  } else if (key.is_char(U'q') || key.code == KeyCode::Esc) {
    o.kind = PaneOutcome::Kind::Quit;
  }
  return o;
}

bool apply_pane_outcome(WorkbenchState& s, const PaneOutcome& o) {
  if (o.message) s.status_message = o.message;
  // Filters hold category names, which may have just changed or vanished. This must run before the
  // switch, or it would clear the filter that ViewDocuments sets.
  if (o.documents_changed) {
    s.documents = load_document_rows(*s.vault);
    s.category_filters.clear();
    s.selected_ids.clear();
    s.preview_cache.clear();
  }
  s.previous_frame.clear();
  switch (o.kind) {
    case PaneOutcome::Kind::Quit:
      return true;
    case PaneOutcome::Kind::JumpTab:
      s.categories_pane_active = false;
      // Keys count tabs from 2 and the enum from 0: 2 gives 0 and 5 gives 3. A JumpTab outcome
      // must set jump_tab, as its default of 0 would give -2.
      s.tab = static_cast<WorkbenchTab>(o.jump_tab - 2);
      break;
    case PaneOutcome::Kind::ViewDocuments:
      s.category_filters = {o.category ? *o.category : msg("cli.workbench.mod.default_label")};
      s.categories_pane_active = false;
      s.tab = WorkbenchTab::Documents;
      s.document_cursor = 0;
      s.document_scroll = 0;
      break;
    default:
      break;
  }
  return false;
}

void follow_pane_scroll(CategoriesPane& pane, std::size_t height) {
  // Five rows hold no entries: two heading lines, the footer and the two by which the frame is
  // shorter than the terminal. Height 24 leaves 19, so highlighting entry 19 at scroll 0 moves the
  // scroll to 1.
  const std::size_t visible = std::max<std::size_t>(height > 5 ? height - 5 : 0, 1);
  const auto* pick = std::get_if<CategoryMergePick>(&pane.mode);
  const std::size_t highlighted = pick ? pick->target : pane.cursor;
  if (highlighted == 0) {
    pane.scroll = 0;
  } else if (highlighted < pane.scroll) {
    pane.scroll = highlighted;
  } else if (highlighted >= pane.scroll + visible) {
    pane.scroll = highlighted + 1 - visible;
  }
}

std::vector<std::string> categories_pane_frame(const WorkbenchState& s, std::size_t width,
                                               std::size_t height) {
  const CategoriesPane& pane = s.categories_pane;
  const std::size_t fit = width >= 2 ? width - 2 : 0;
  const std::size_t lines = height >= 2 ? height - 2 : 0;
  std::vector<std::string> frame;
  const auto add = [&](const std::string& line) { frame.push_back(tui::pad_or_cut(line, fit)); };
  add("\x1b[48;5;236m \x1b[1;97m\U0001F4C1 " + tui::strip_control_chars(s.vault_name) +
      "\x1b[0m\x1b[48;5;236m  " + tab_bar_line(std::nullopt) + "\x1b[0m");
  add("\x1b[90m  " +
      format_message("cli.workbench.categories.header",
                     {{"count", std::to_string(pane.rows.size())},
                      {"uncategorized", std::to_string(pane.uncategorized_count)}}) +
      "\x1b[0m");
  const std::size_t visible = std::max<std::size_t>(height > 5 ? height - 5 : 0, 1);
  const auto* pick = std::get_if<CategoryMergePick>(&pane.mode);
  const std::size_t highlighted = pick ? pick->target : pane.cursor;
  // The offset follows the highlighted entry (follow_pane_scroll keeps it between frames).
  CategoriesPane view = pane;
  // The state is const here, so the offset is worked out on a copy and the stored scroll is left
  // as it was.
  follow_pane_scroll(view, height);
  const std::size_t scroll = view.scroll;
  for (std::size_t i = 0; i < visible; ++i) {
    const std::size_t index = scroll + i;
    const bool on = index == highlighted;
    const std::string mark = on ? "\x1b[93;1m>\x1b[0m" : " ";
    std::string line;
    if (index < pane.rows.size()) {
      const auto& r = pane.rows[index];
      // During a merge the star marks the source, while > marks the target.
      const std::string star = pick && pick->from == index ? " \x1b[90m*\x1b[0m" : "";
      line = " " + mark + " \U0001F4C2 " + tui::strip_control_chars(r.name) + " \x1b[90m(" +
             std::to_string(r.count) + ")" + star + "\x1b[0m";
    } else if (index == pane.rows.size()) {
      line = " " + mark + " \U0001F4C4 \x1b[90m" + msg("cli.workbench.categories.uncategorized") +
             " (" + std::to_string(pane.uncategorized_count) + ")\x1b[0m";
    }
    if (on && !line.empty()) line = "\x1b[48;5;238m" + line + "\x1b[0m";
    add(line);
  }
  std::string footer;
  // A status message comes first and hides the prompt of the current mode for as long as it is
  // set.
  if (s.status_message) {
    footer = "\x1b[48;5;236m \x1b[" + std::string(s.status_message->is_error ? "91;1" : "92;1") +
             "m\U0001F514 " + tui::strip_control_chars(s.status_message->text) + "\x1b[0m\x1b[0m";
  } else if (const auto* input = std::get_if<CategoryTextInput>(&pane.mode)) {
    footer = "\x1b[93;1m" +
             msg(input->rename_of ? "cli.workbench.categories.prompt_rename"
                                  : "cli.workbench.categories.prompt_create") +
             "\x1b[0m" + tui::strip_control_chars(input->text) + "\x1b[7m \x1b[0m";
  } else if (pick) {
    footer = "\x1b[93;1m" +
             format_message("cli.workbench.categories.prompt_merge_target",
                            {{"from", tui::strip_control_chars(pane.rows[pick->from].name)},
                             {"into", tui::strip_control_chars(pane.rows[pick->target].name)}}) +
             "\x1b[0m";
  } else if (const auto* del = std::get_if<ConfirmDelete>(&pane.mode)) {
    footer = "\x1b[91;1m" +
             format_message("cli.workbench.categories.confirm_delete",
                            {{"name", tui::strip_control_chars(del->name)},
                             {"count", std::to_string(del->count)}}) +
             "\x1b[0m";
  } else if (const auto* merge = std::get_if<ConfirmMerge>(&pane.mode)) {
    footer = "\x1b[91;1m" +
             format_message("cli.workbench.categories.confirm_merge",
                            {{"count", std::to_string(merge->count)},
                             {"from", tui::strip_control_chars(merge->from_name)},
                             {"into", tui::strip_control_chars(merge->into_name)}}) +
             "\x1b[0m";
  } else {
    footer = "\x1b[48;5;236m \x1b[90m" + msg("cli.workbench.categories.footer") + "\x1b[0m\x1b[0m";
  }
  add(footer);
  while (frame.size() < lines) frame.emplace_back();
  // From height 6 on the count already fits: 2 + 19 + 1 = 22 for height 24. Below that, the one
  // guaranteed entry makes the frame too long and the last lines are cut.
  frame.resize(lines);
  return frame;
}

}  // namespace lorvex::cli::workbench
