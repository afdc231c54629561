// The workbench's keys, actions and main loop: see workbench.h.
#include "cli/workbench_tui/workbench.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>

#include "cli/commands/collaboration_command.h"
#include "cli/commands/command_vault.h"
#include "cli/commands/docs_remove.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/model_command.h"
#include "cli/commands/process_commands.h"
#include "cli/output/terminal.h"
#include "cli/tui/full_screen.h"
#include "cli/tui/pick_list.h"
#include "cli/tui/screen_text.h"
#include "cli/workbench_tui/categories_pane.h"
#include "cli/workbench_tui/ui.h"
#include "cli/workbench_tui/viewer.h"
#include "core/base/utf8.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/category_store.h"
#include "infra/library/parse_batch.h"
#include "infra/library/source_status.h"
#include "infra/platform/secret_store.h"

namespace lorvex::cli::workbench {
namespace {

using i18n::format_message;
using tui::KeyCode;
using tui::KeyEvent;

using tui::msg;

// The message lasts until the next key press or repeat, since workbench_handle_event clears it
// before passing the key on.
void set_status(WorkbenchState& s, std::string text, bool is_error = false) {
  s.status_message = StatusMessage{std::move(text), is_error};
}

// The text behind the key receives the number as targets_count, which the callers fill with the
// size of their target list.
std::string count_message(std::string_view key, std::size_t n) {
  return format_message(key, {{"targets_count", std::to_string(n)}});
}

// Removes a whole UTF-8 character, not a byte, so the text stays valid; empty text is left alone.
void pop_char(std::string& text) {
  if (!text.empty()) text.resize(base::utf8_floor_boundary(text, text.size() - 1));
}

// Runs a command on the normal screen: line mode, the start line, the command, the return
// prompt for Enter-started runs, the full screen back.
template <typename F>
void hand_over(WorkbenchState& s, WorkbenchHost& host, std::string_view start_line, bool wait,
               F&& command) {
  // The order matters: the screen is suspended before anything is printed, and the wait comes
  // before resuming so that the output can be read first.
  host.suspend();
  if (!start_line.empty()) host.print_line(start_line);
  command();
  if (wait) host.wait_for_key();
  host.resume();
  // The command has written to the terminal since the last frame, so the next one can't be drawn
  // as a difference from it.
  s.previous_frame.clear();
}

// One target gives "a --confirm"; two give "--batch a b --confirm --yes". Callers return early on
// an empty list, which would otherwise produce a batch without ids.
std::vector<std::string> batch_arguments(const std::vector<std::string>& targets) {
  if (targets.size() == 1) return {targets[0], "--confirm"};
  std::vector<std::string> args = {"--batch"};
  args.insert(args.end(), targets.begin(), targets.end());
  args.push_back("--confirm");
  args.push_back("--yes");
  return args;
}

// Cached previews of the targets may show text from before the command. The selection is dropped
// because its ids may no longer exist after a removal.
void reload_documents_after(WorkbenchState& s, const std::vector<std::string>& targets) {
  s.documents = load_document_rows(*s.vault);
  for (const auto& id : targets) s.preview_cache.erase(id);
  s.selected_ids.clear();
}

// Shared by the letter keys and by Enter. from_enter selects the wording and whether to wait for a
// key before the full screen returns.
void document_action(WorkbenchState& s, WorkbenchHost& host, char action, bool from_enter) {
  // Kept in a local because the selection is cleared by the reload, while the ids are still needed
  // afterwards for the cache and the count.
  const auto targets =
      document_targets(s.selected_ids, s.filtered_documents, s.documents, s.document_cursor);
  if (targets.empty()) return;
  const auto args = batch_arguments(targets);
  switch (action) {
    case 'c':
      hand_over(s, host,
                msg(from_enter ? "cli.workbench.mod.running_document_cleanup_process_clean"
                               : "cli.workbench.mod.cleaning_documents"),
                from_enter, [&] { host.process_clean(s.vault, args); });
      reload_documents_after(s, targets);
      set_status(s, count_message("cli.workbench.mod.documents_cleaned_count", targets.size()));
      break;
    case 'o':
      hand_over(s, host,
                msg(from_enter ? "cli.workbench.mod.running_local_visual_ocr_process_ocr"
                               : "cli.workbench.mod.running_local_visual_ocr"),
                from_enter, [&] { host.process_ocr(s.vault, args); });
      reload_documents_after(s, targets);
      set_status(
          s, count_message(from_enter ? "cli.workbench.mod.documents_ocr_transcribed_count"
                                      : "cli.workbench.mod.documents_local_ocr_transcribed_count",
                           targets.size()));
      break;
    case 'd':
    case 'D': {
      // The removal command takes the vault path as its first argument instead of the open vault.
      // The two keys differ only in the --remote flag, which must precede the ids added below.
      std::vector<std::string> rm = {s.vault_path};
      if (action == 'D') rm.push_back("--remote");
      rm.insert(rm.end(), targets.begin(), targets.end());
      hand_over(s, host, "", false, [&] { host.docs_rm(rm); });
      reload_documents_after(s, targets);
      set_status(s, count_message("cli.workbench.mod.documents_removed_count", targets.size()));
      break;
    }
    default:
      break;
  }
}

// Works on what source_targets returns and does nothing when that is empty. Documents and sources
// are both read again afterwards, so neither tab shows the state before parsing.
void parse_action(WorkbenchState& s, WorkbenchHost& host, bool from_enter) {
  const auto targets = source_targets(s);
  if (targets.empty()) return;
  hand_over(s, host, msg("cli.workbench.mod.parsing_source_files"), from_enter,
            [&] { host.parse_sources(*s.vault, targets); });
  s.documents = load_document_rows(*s.vault);
  s.sources = load_source_rows(*s.vault);
  s.selected_source_ids.clear();
  set_status(s, count_message("cli.workbench.mod.source_files_parsed_count", targets.size()));
}

// The meaning of Enter depends on the tab and on the intent the workbench was opened with.
// Commands started from here wait for a key before the list returns.
void enter_action(WorkbenchState& s, WorkbenchHost& host) {
  switch (s.tab) {
    case WorkbenchTab::Documents:
      if (s.intent == WorkbenchIntent::Clean) {
        document_action(s, host, 'c', true);
      } else if (s.intent == WorkbenchIntent::Ocr) {
        document_action(s, host, 'o', true);
      } else if (s.document_cursor < s.filtered_documents.size()) {
        // The filtered list holds indexes into the full list, so the cursor has to go through
        // both. The same double lookup is used for the other tabs.
        open_reader(s, s.documents[s.filtered_documents[s.document_cursor]]);
      }
      return;
    case WorkbenchTab::Sources: {
      const bool has_row = s.source_cursor < s.filtered_sources.size();
      // These intents act on the cursor row alone and ignore selected sources. Without a row, or
      // with another intent, control falls through to parsing.
      if (has_row && (s.intent == WorkbenchIntent::Ocr || s.intent == WorkbenchIntent::Clean)) {
        const SourceRow& row = s.sources[s.filtered_sources[s.source_cursor]];
        auto document = library::document_for_id_or_source(*s.vault, row.id);
        // A failed lookup is treated like a source without a document.
        const std::optional<std::string> doc = document ? *document : std::nullopt;
        // Cleaning needs a document, so it stops here, whereas OCR can go on with the id of the
        // source itself.
        if (s.intent == WorkbenchIntent::Clean && !doc) {
          set_status(s, msg("cli.workbench.mod.parse_source_before_cleanup"), true);
          return;
        }
        const std::string target = doc ? *doc : row.id;
        const std::vector<std::string> args = {target, "--confirm"};
        if (s.intent == WorkbenchIntent::Ocr) {
          hand_over(s, host, msg("cli.workbench.mod.running_local_visual_ocr_process_ocr"), true,
                    [&] { host.process_ocr(s.vault, args); });
          set_status(s, format_message("cli.workbench.mod.ocr_transcription_completed",
                                       {{"target", target}}));
        } else {
          hand_over(s, host, msg("cli.workbench.mod.running_document_cleanup_process_clean"), true,
                    [&] { host.process_clean(s.vault, args); });
          set_status(s, format_message("cli.workbench.mod.document_cleanup_completed",
                                       {{"doc_id", target}}));
        }
        s.documents = load_document_rows(*s.vault);
        s.preview_cache.erase(target);
        s.selected_source_ids.clear();
        return;
      }
      parse_action(s, host, true);
      return;
    }
    case WorkbenchTab::Models: {
      if (s.model_cursor >= s.filtered_models.size()) return;
      // Any intent other than delete or test means select, so a workbench opened with no intent
      // selects the model on Enter.
      const std::string sub = s.intent == WorkbenchIntent::ModelDelete ? "delete"
                              : s.intent == WorkbenchIntent::ModelTest ? "test"
                                                                       : "select";
      // The name is copied out before the command runs, because the rows are replaced right after
      // it.
      const std::vector<std::string> args = {s.models[s.filtered_models[s.model_cursor]].name};
      hand_over(s, host, "", true, [&] { host.model(*s.vault, sub, args); });
      s.models = load_model_rows(*s.vault);
      set_status(s,
                 format_message("cli.workbench.mod.model_operation_executed", {{"sub_cmd", sub}}));
      return;
    }
    case WorkbenchTab::Jobs: {
      if (s.job_cursor >= s.filtered_jobs.size()) return;
      // Showing the job is the fallback, so only the retry and resume intents make Enter change
      // anything about the command.
      const std::string sub = s.intent == WorkbenchIntent::JobsRetry    ? "retry"
                              : s.intent == WorkbenchIntent::JobsResume ? "resume"
                                                                        : "show";
      const std::vector<std::string> args = {s.jobs[s.filtered_jobs[s.job_cursor]].id};
      hand_over(s, host, "", true, [&] { host.jobs(s.vault, sub, args); });
      s.jobs = load_job_rows(*s.vault);
      set_status(s,
                 format_message("cli.workbench.mod.task_operation_executed", {{"sub_cmd", sub}}));
      return;
    }
  }
}

// The list is refreshed on each opening, so categories changed from the list screen since the last
// time are up to date.
void open_categories_pane(WorkbenchState& s) {
  refresh_category_list(s.categories_pane, *s.vault);
  s.categories_pane_active = true;
  s.previous_frame.clear();
}

// A lone "-" takes the documents out of their category. Other text names a category, which is
// created when it can't be found; the count returned is the one reported to the user.
std::expected<std::int64_t, vault::VaultError> move_targets(
    vault::Vault& vault, const std::string& text, const std::vector<std::string>& targets) {
  if (text == "-") return library::assign_category(vault, std::nullopt, targets);
  auto found = library::find_category(vault, text);
  if (!found) return std::unexpected(found.error());
  std::string id;
  if (*found) {
    id = (*found)->id;
  } else {
    auto created = library::create_category(vault, text);
    if (!created) return std::unexpected(created.error());
    id = created->id;
  }
  return library::assign_category(vault, id, targets);
}

void finish_move_prompt(WorkbenchState& s) {
  // The text must be copied before the reset on the next line, which destroys the string it comes
  // from.
  const std::string text(tui::trim_white(*s.move_prompt));
  s.move_prompt.reset();
  // Targets are worked out when the prompt is confirmed, not when it opens. Selection and cursor
  // can't change in between, as the open prompt receives the keys.
  const auto targets =
      document_targets(s.selected_ids, s.filtered_documents, s.documents, s.document_cursor);
  if (text.empty()) {
    set_status(s, msg("cli.workbench.categories.canceled"));
  } else {
    const auto changed = move_targets(*s.vault, text, targets);
    if (changed) {
      set_status(s, format_message("cli.workbench.categories.moved",
                                   {{"count", std::to_string(*changed)}}));
    } else {
      set_status(s, std::string(commands::vault_error_message(changed.error())), true);
    }
  }
  // Runs for a cancelled or failed move as well, so an empty answer also clears the selection.
  s.documents = load_document_rows(*s.vault);
  s.preview_cache.clear();
  s.selected_ids.clear();
  refresh_category_list(s.categories_pane, *s.vault);
}

// Row 0 stands for no category filter, and row n for match n - 1, so the cursor runs from 0 to the
// number of matches inclusive. The tests for k, j and space must precede the general character
// branch, which adds to the filter.
void picker_key(WorkbenchState& s, const KeyEvent& k) {
  CategoryPicker& p = *s.picker;
  const auto visible_count = [&] { return tui::pick_list_matches(p.list).size(); };
  // Editing the filter changes the number of matches, so the cursor is pulled back before it is
  // next used as an index.
  const auto clamp = [&] { p.cursor = std::min(p.cursor, visible_count()); };
  if (k.code == KeyCode::Backspace) {
    pop_char(p.list.filter);
    clamp();
  } else if (k.code == KeyCode::Up || k.is_char(U'k')) {
    // Moves in a ring that includes row 0: with three matches, up from 0 goes to 3 and down from 3
    // goes to 0.
    p.cursor = p.cursor == 0 ? visible_count() : p.cursor - 1;
  } else if (k.code == KeyCode::Down || k.is_char(U'j')) {
    p.cursor = p.cursor >= visible_count() ? 0 : p.cursor + 1;
  } else if (k.is_char(U' ')) {
    if (p.cursor == 0) {
      p.checked.clear();
    } else {
      const std::string name(tui::pick_list_matches(p.list)[p.cursor - 1]);
      // A toggle: erase returns 0 when the name was not checked, and only then is it added.
      if (!p.checked.erase(name)) p.checked.insert(name);
    }
  } else if (k.code == KeyCode::Char) {
    p.list.filter += base::to_utf8(k.ch);
    tui::pick_list_refresh(p.list);
    clamp();
  } else if (k.code == KeyCode::Enter) {
    // Checked names take precedence over the cursor. With nothing checked, the row under the
    // cursor decides: row 0 removes the filter, another row becomes the only category.
    if (!p.checked.empty()) {
      s.category_filters = p.checked;
    } else if (p.cursor == 0) {
      s.category_filters.clear();
    } else {
      s.category_filters = {std::string(tui::pick_list_matches(p.list)[p.cursor - 1])};
    }
    s.picker.reset();
  } else if (k.code == KeyCode::Esc) {
    // Filters stay as they were, since the picker changes only its own copy of the checked names.
    s.picker.reset();
  }
  s.previous_frame.clear();
}

// List-screen keys; true when the workbench ends.
bool list_key(WorkbenchState& s, const KeyEvent& k, std::size_t rows, WorkbenchHost& host) {
  // Both references are bound to the tab that is active now. They do not follow a change of s.tab,
  // so code that switches tabs should not use them afterwards.
  std::size_t& cursor = active_cursor(s);
  std::size_t& scroll = active_scroll(s);
  const std::size_t count = active_filtered(s).size();
  const std::size_t visible = visible_list_rows(s, rows);
  const auto down = [&] {
    // Written as an addition because count - 1 would wrap on an empty list.
    if (cursor + 1 < count) {
      ++cursor;
      if (s.tab == WorkbenchTab::Documents) s.detail_scroll = 0;
    }
  };
  const auto up = [&] {
    if (cursor > 0) --cursor;
  };
  switch (k.code) {
    case KeyCode::Enter:
      enter_action(s, host);
      return false;
    case KeyCode::Up:
      up();
      return false;
    case KeyCode::Down:
      down();
      return false;
    case KeyCode::Home:
      cursor = 0;
      scroll = 0;
      return false;
    case KeyCode::End:
      cursor = count == 0 ? 0 : count - 1;
      return false;
    case KeyCode::PageUp:
      // Pages move by half the visible rows: with 20 visible, row 15 goes to 5 and row 7 stops at
      // 0.
      cursor = cursor > visible / 2 ? cursor - visible / 2 : 0;
      return false;
    case KeyCode::PageDown:
      cursor = count == 0 ? 0 : std::min(cursor + visible / 2, count - 1);
      return false;
    case KeyCode::Tab:
      // Jobs is the last tab, so Tab goes on to the categories pane from there. Adding 1 in the
      // other case relies on consecutive enumerator values.
      if (s.tab == WorkbenchTab::Jobs) {
        open_categories_pane(s);
      } else {
        s.tab = static_cast<WorkbenchTab>(static_cast<int>(s.tab) + 1);
        s.previous_frame.clear();
      }
      return false;
    case KeyCode::Esc:
      // The first Esc only clears an active search; the workbench ends when there is none left to
      // clear.
      if (s.search_query.empty()) return true;
      s.search_query.clear();
      set_status(s, msg("cli.workbench.mod.search_filter_cleared_showing_all"));
      s.previous_frame.clear();
      return false;
    case KeyCode::Char:
      break;
    default:
      return false;
  }
  const char32_t c = k.ch;
  const bool docs = s.tab == WorkbenchTab::Documents;
  const bool sources = s.tab == WorkbenchTab::Sources;
  // The Ctrl combinations must be handled before the plain letters, or Ctrl+D would reach the key
  // that removes documents.
  if (k.ctrl && c == U'd') {
    s.detail_scroll += 6;
    return false;
  }
  if (k.ctrl && c == U'u') {
    // Stops at zero, since the offset is unsigned and would wrap on a plain subtraction.
    s.detail_scroll = s.detail_scroll > 6 ? s.detail_scroll - 6 : 0;
    return false;
  }
  switch (c) {
    case U' ':
      if (docs && s.document_cursor < s.filtered_documents.size()) {
        // Selections are stored by id, not by row, so they survive filtering and a changed order.
        toggle_selection(s.selected_ids, s.documents[s.filtered_documents[s.document_cursor]].id);
      } else if (sources && s.source_cursor < s.filtered_sources.size()) {
        toggle_selection(s.selected_source_ids, s.sources[s.filtered_sources[s.source_cursor]].id);
      }
      return false;
    case U'/':
      // Starts a new search from empty text, so the previous query stops filtering at once.
      s.search_query.clear();
      s.search_active = true;
      s.previous_frame.clear();
      return false;
    case U'0':
      // Resets status, category and search filters together. Selected rows are kept.
      s.status_filter = DocumentStatusFilter::All;
      s.category_filters.clear();
      s.search_query.clear();
      set_status(s, msg("cli.workbench.mod.all_filters_reset_showing_all"));
      s.previous_frame.clear();
      return false;
    case U'1':
      open_categories_pane(s);
      return false;
    case U'2':
    case U'3':
    case U'4':
    case U'5':
      // Key 2 gives 0 and key 5 gives 3, so the enumerators must keep these values in tab order.
      // Key 1 is handled apart because the categories pane is not a WorkbenchTab value.
      s.tab = static_cast<WorkbenchTab>(c - U'2');
      s.previous_frame.clear();
      return false;
    case U'?':
      set_status(s, msg("cli.workbench.mod.workbench_keyboard_shortcuts"));
      return false;
    case U'j':
      down();
      return false;
    case U'k':
      up();
      return false;
    case U'q':
      return true;
    default:
      break;
  }
  // The remaining letters depend on the tab: p switches the preview here but parses on the sources
  // tab.
  if (docs) {
    switch (c) {
      case U'g': {
        std::vector<std::string> names;
        // Names come from all documents, not the filtered ones, so a category hidden by the
        // current filter can still be picked.
        for (const auto& d : s.documents) names.push_back(d.category);
        CategoryPicker picker;
        picker.list = tui::pick_list_build(std::move(names));
        // The picker works on a copy, which is written back only on Enter.
        picker.checked = s.category_filters;
        s.picker = std::move(picker);
        s.previous_frame.clear();
        return false;
      }
      case U'm':
        if (document_targets(s.selected_ids, s.filtered_documents, s.documents, s.document_cursor)
                .empty()) {
          set_status(s, msg("cli.workbench.mod.no_document_selected"), true);
        } else {
          // An engaged but empty string means that the prompt is open; a prompt without a value is
          // closed.
          s.move_prompt = std::string();
        }
        s.previous_frame.clear();
        return false;
      case U'v':
        if (s.document_cursor < s.filtered_documents.size()) {
          open_reader(s, s.documents[s.filtered_documents[s.document_cursor]]);
        }
        return false;
      case U'p':
        s.preview_mode =
            s.preview_mode == PreviewMode::Raw ? PreviewMode::Rendered : PreviewMode::Raw;
        set_status(s,
                   format_message("cli.workbench.mod.preview_mode_switched",
                                  {{"preview_mode_label",
                                    msg(s.preview_mode == PreviewMode::Raw
                                            ? "cli.workbench.types.source_physical_line_number_mode"
                                            : "cli.workbench.types.markdown_rich_text_preview")}}));
        s.previous_frame.clear();
        return false;
      case U'r':
        s.documents = load_document_rows(*s.vault);
        // Documents may have changed outside the workbench, so all previews are dropped, not just
        // those of known targets.
        s.preview_cache.clear();
        s.previous_frame.clear();
        return false;
      case U'c':
        document_action(s, host, 'c', false);
        return false;
      case U'o':
        document_action(s, host, 'o', false);
        return false;
      case U'd':
        document_action(s, host, 'd', false);
        return false;
      case U'D':
        document_action(s, host, 'D', false);
        return false;
      default:
        return false;
    }
  }
  if (sources) {
    if (c == U'p') {
      parse_action(s, host, false);
    } else if (c == U'i' && s.source_cursor < s.filtered_sources.size()) {
      const SourceRow& row = s.sources[s.filtered_sources[s.source_cursor]];
      // The name is copied because row refers into the list that the reload below replaces.
      const std::string name = row.name;
      (void)library::ignore_source(*s.vault, row.id);
      s.sources = load_source_rows(*s.vault);
      set_status(s, format_message("cli.workbench.mod.source_file_marked_ignored",
                                   {{"src_filename", tui::strip_control_chars(name)}}));
    }
  }
  return false;
}

}  // namespace

// Returns true when the workbench should end. Keys go to the first open layer in a fixed order:
// reader, categories pane, move prompt, picker, search line, list. A new layer needs its place
// here and, if it fills the screen, in build_workbench_frame too.
bool workbench_handle_event(WorkbenchState& s, const tui::TerminalEvent& event, std::size_t columns,
                            std::size_t rows, WorkbenchHost& host) {
  using Type = tui::TerminalEvent::Type;
  if (event.type == Type::Mouse) {
    const auto& m = event.mouse;
    // The wheel acts only on the detail side, which starts at 32 percent of the width: column 32
    // of 100, or 25 of 80 after integer division.
    const bool right = m.column >= columns * 32 / 100;
    if (!right) return false;
    if (m.action == tui::MouseAction::WheelDown) {
      s.detail_scroll += 3;
      s.previous_frame.clear();
    } else if (m.action == tui::MouseAction::WheelUp) {
      s.detail_scroll = s.detail_scroll > 3 ? s.detail_scroll - 3 : 0;
      s.previous_frame.clear();
    }
    return false;
  }
  // Terminals that report key releases would otherwise trigger each action twice.
  if (event.type != Type::Key || event.key.kind == tui::KeyKind::Release) return false;
  const KeyEvent& k = event.key;
  // Must come before the handlers, because they may set a new message for this same key.
  s.status_message.reset();
  if (s.viewer) {
    // The result is ignored on purpose: closing the reader leads back to the screen below it and
    // does not end the workbench.
    viewer_handle_key(s, k, columns, rows);
    return false;
  }
  if (s.categories_pane_active) {
    const auto outcome = categories_pane_key(s.categories_pane, *s.vault, k, rows);
    return apply_pane_outcome(s, outcome);
  }
  if (s.move_prompt) {
    std::string& text = *s.move_prompt;
    if (k.code == KeyCode::Backspace) {
      pop_char(text);
    } else if (k.code == KeyCode::Char) {
      // The limit counts characters, not bytes, and is tested before adding, so a name reaches 64
      // characters at most.
      if (base::utf8_char_count(text) < 64) text += base::to_utf8(k.ch);
    } else if (k.code == KeyCode::Esc) {
      s.move_prompt.reset();
    } else if (k.code == KeyCode::Enter) {
      // This resets the prompt, so text must not be used after the call.
      finish_move_prompt(s);
    }
    s.previous_frame.clear();
    return false;
  }
  if (s.picker) {
    picker_key(s, k);
    return false;
  }
  if (s.search_active) {
    if (k.code == KeyCode::Backspace) {
      pop_char(s.search_query);
    } else if (k.code == KeyCode::Char) {
      s.search_query += base::to_utf8(k.ch);
    } else if (k.code == KeyCode::Enter) {
      // Enter only ends the typing; the query stays and keeps filtering, whereas Esc drops it.
      s.search_active = false;
    } else if (k.code == KeyCode::Esc) {
      s.search_query.clear();
      s.search_active = false;
    }
    s.previous_frame.clear();
    return false;
  }
  return list_key(s, k, rows, host);
}

// The state is not const because drawing also updates it: the reader lays out its text for this
// width, and the pane's scroll position follows its cursor.
std::vector<std::string> build_workbench_frame(WorkbenchState& s, std::size_t columns,
                                               std::size_t rows) {
  if (s.viewer) return viewer_frame(*s.viewer, columns, rows);
  if (s.categories_pane_active) {
    follow_pane_scroll(s.categories_pane, rows);
    return categories_pane_frame(s, columns, rows);
  }
  return build_list_screen(s, columns, rows);
}

// The vault must be set before the lists are loaded. Categories are loaded even when the pane
// starts closed, so its data is ready from the beginning.
WorkbenchState make_workbench_state(std::shared_ptr<vault::Vault> vault,
                                    const std::string& vault_path, WorkbenchTab tab,
                                    DocumentStatusFilter filter, WorkbenchIntent intent,
                                    bool start_in_categories) {
  WorkbenchState s;
  s.vault = std::move(vault);
  s.vault_path = vault_path;
  s.vault_name = vault_display_name(vault_path);
  s.tab = tab;
  s.status_filter = filter;
  s.intent = intent;
  load_all_lists(s);
  refresh_category_list(s.categories_pane, *s.vault);
  s.categories_pane_active = start_in_categories;
  return s;
}

namespace {

// Connects the workbench to the real commands and the real terminal. The key handlers know only
// the WorkbenchHost interface, so another host can stand in for this one.
class TerminalHost final : public WorkbenchHost {
 public:
  int process_clean(const std::shared_ptr<vault::Vault>& vault,
                    std::span<const std::string> args) override {
    return commands::process_clean_command(vault, store(), args);
  }
  int process_ocr(const std::shared_ptr<vault::Vault>& vault,
                  std::span<const std::string> args) override {
    return commands::process_ocr_command(vault, store(), args);
  }
  int model(vault::Vault& vault, std::string_view sub, std::span<const std::string> args) override {
    return commands::model_command(vault, store(), sub, args);
  }
  int jobs(const std::shared_ptr<vault::Vault>& vault, std::string_view sub,
           std::span<const std::string> args) override {
    // Called only for its effect of filling secrets_, since the command below takes the shared
    // pointer and not a reference.
    store();
    return commands::run_collaboration_command(vault, secrets_, "jobs", sub, args);
  }
  int docs_rm(std::span<const std::string> args) override { return commands::docs_rm(args); }
  void parse_sources(vault::Vault& vault, const std::vector<std::string>& ids) override {
    // Maps each id to the file name of its first path. A source without paths, or a failed
    // listing, leaves no entry, and the id is printed instead.
    std::map<std::string, std::string> names;
    if (auto sources = library::list_sources_with_status(vault)) {
      for (const auto& src : *sources) {
        if (!src.paths.empty())
          names[src.id] = std::filesystem::path(src.paths.front()).filename().string();
      }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string prefix =
          "[" + std::to_string(i + 1) + "/" + std::to_string(ids.size()) + "] ";
      output::print_line(prefix +
                         tui::strip_control_chars(names.contains(ids[i]) ? names[ids[i]] : ids[i]));
      const std::string one[] = {ids[i]};
      // Sources go in one by one so that each name appears before its work starts, with a prefix
      // such as "[2/5] ". An error is printed and the loop continues with the next source.
      auto result = library::parse_source_batch(vault, one, false, 1);
      std::string outcome;
      if (!result) {
        outcome = std::string(commands::vault_error_message(result.error()));
      } else if (!result->outcomes.empty()) {
        const auto& o = result->outcomes.front();
        // A failure takes precedence over a skip, and a skip over the status. An empty text prints
        // no second line.
        outcome = o.failure   ? std::string(vault::import_failure_code_text(o.failure->kind))
                  : o.skipped ? std::string("skipped")
                              : o.status.value_or("");
      }
      if (!outcome.empty()) output::print_line(prefix + tui::strip_control_chars(outcome));
    }
  }
  void suspend() override { tui::suspend_full_screen(); }
  void print_line(std::string_view text) override { output::print_line(text); }
  void wait_for_key() override { tui::wait_for_return_key(); }
  void resume() override { (void)tui::resume_full_screen(); }

 private:
  platform::SecretStore& store() {
    // The store is opened on first use and then shared by later commands, so a session that needs
    // no secrets never opens it.
    if (!secrets_) secrets_ = platform::open_secret_store();
    return *secrets_;
  }
  static int unavailable(const std::string& command) {
    output::print_error_line(
        format_message("cli.commands.mod.command_not_available", {{"command", command}}));
    return commands::kExitFailure;
  }
  std::shared_ptr<platform::SecretStore> secrets_;
};

}  // namespace

WorkbenchHost& terminal_host() {
  // Created on the first call and kept until the process ends, so the opened secret store outlives
  // a single workbench run.
  static TerminalHost host;
  return host;
}

int run_workbench(const std::string& vault_path, WorkbenchTab tab, DocumentStatusFilter filter,
                  WorkbenchIntent intent, bool start_in_categories) {
  // This check and opening the vault come before the full screen is entered, so their errors
  // appear on the normal screen.
  if (!output::interactive_console()) {
    output::print_error_line(
        msg("cli.workbench.mod.interactive_asset_workbench_requires_terminal"));
    return commands::kExitFailure;
  }
  auto opened = commands::open_command_vault(vault_path);
  if (!opened) return opened.error();
  tui::FullScreenSession session;
  if (auto ec = tui::enter_full_screen()) {
    output::print_error_line(
        format_message("cli.workbench.mod.failed_to_enter_alternate_screen",
                       {{"error", std::string(commands::io_error_message(*ec))}}));
    return commands::kExitFailure;
  }
  WorkbenchState state = make_workbench_state(std::move(*opened), vault_path, tab, filter, intent,
                                              start_in_categories);
  WorkbenchHost& host = terminal_host();
  tui::EventReader reader;
  // Remembers the height of the last frame after previous_frame has been cleared, so that leftover
  // rows can still be erased.
  std::size_t drawn_rows = 0;
  for (;;) {
    const auto size = output::terminal_size();
    const std::pair<std::size_t, std::size_t> current{size.columns, size.rows};
    // After a resize the old rows no longer match the screen. Everything is erased, so no drawn
    // rows remain to be cleared and the count returns to 0.
    if (current != state.last_size) {
      (void)output::write_and_flush("\x1b[2J");
      state.previous_frame.clear();
      state.last_size = current;
      drawn_rows = 0;
    }
    // Repeated on each pass, before the frame is built, because the last key may have changed
    // lists, filters or the cursor.
    compute_derived(state, size.rows);
    const auto frame = build_workbench_frame(state, size.columns, size.rows);
    // A discarded frame still had its rows on the screen: the reader fills every row, the list
    // screen two fewer, so rows the new frame does not reach are erased as well.
    if (state.previous_frame.empty())
      state.previous_frame.assign(drawn_rows, std::string(1, '\x01'));
    (void)output::write_and_flush(
        tui::frame_update(state.previous_frame, frame, size.columns, true));
    state.previous_frame = frame;
    drawn_rows = frame.size();
    auto event = reader.poll(tui::kEventPollInterval);
    // No event within the interval still leads to another pass, which is how a resize is noticed
    // without a key press.
    if (!event) continue;
    // Gets the size the frame was drawn with, so page steps and the pane boundary agree with what
    // is on the screen.
    if (workbench_handle_event(state, *event, size.columns, size.rows, host)) break;
  }
  tui::suspend_full_screen();
  return commands::kExitOk;
}

// Turns a command's view into a starting tab, filter and intent. The intent later decides what
// Enter does, so a view without one gets the tab's default action.
int open_workbench_view(const std::string& vault_path, commands::WorkbenchView view) {
  using V = commands::WorkbenchView;
  using T = WorkbenchTab;
  using F = DocumentStatusFilter;
  using I = WorkbenchIntent;
  switch (view) {
    case V::SourceList:
      return run_workbench(vault_path, T::Sources, F::All, I::None, false);
    case V::DocsList:
      return run_workbench(vault_path, T::Documents, F::All, I::None, false);
    case V::DocsView:
      return run_workbench(vault_path, T::Documents, F::All, I::Read, false);
    case V::DocsCategory:
      // Opens the categories pane first, with the documents tab underneath it.
      return run_workbench(vault_path, T::Documents, F::All, I::None, true);
    case V::JobsList:
      return run_workbench(vault_path, T::Jobs, F::All, I::None, false);
    case V::JobsShow:
      return run_workbench(vault_path, T::Jobs, F::All, I::JobsShow, false);
    case V::JobsResume:
      return run_workbench(vault_path, T::Jobs, F::All, I::JobsResume, false);
    case V::JobsRetry:
      return run_workbench(vault_path, T::Jobs, F::All, I::JobsRetry, false);
    case V::ProcessOcr:
      // The filter narrows the list to documents waiting for OCR, and the intent makes Enter run
      // it. Cleaning below pairs the draft filter with its own intent in the same way.
      return run_workbench(vault_path, T::Documents, F::PendingOcr, I::Ocr, false);
    case V::ProcessClean:
      return run_workbench(vault_path, T::Documents, F::Draft, I::Clean, false);
    case V::ModelList:
      return run_workbench(vault_path, T::Models, F::All, I::None, false);
    case V::ModelSelect:
      return run_workbench(vault_path, T::Models, F::All, I::ModelSelect, false);
    case V::ModelTest:
      return run_workbench(vault_path, T::Models, F::All, I::ModelTest, false);
    case V::ModelDelete:
      return run_workbench(vault_path, T::Models, F::All, I::ModelDelete, false);
  }
  // Reached only by a value outside the cases above, as each of them returns.
  return commands::kExitUsage;
}

}  // namespace lorvex::cli::workbench
