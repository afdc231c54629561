// The document-removal manager: see docs_rm_tui.h.
#include "cli/tui/docs_rm_tui.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/output/labels.h"
#include "cli/output/terminal.h"
#include "cli/tui/full_screen.h"
#include "cli/tui/pick_list.h"
#include "cli/tui/screen_text.h"
#include "core/base/utf8.h"
#include "infra/collaboration/wiki_articles.h"
#include "infra/collaboration/wiki_bindings.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_load.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/i18n/language.h"
#include "infra/library/document_deletion.h"
#include "infra/library/document_sync_list.h"
#include "infra/platform/secret_store.h"

namespace lorvex::cli::tui {
namespace {

using i18n::format_message;
using i18n::message_text;

// Counts characters, not bytes: the cut falls where utf8_next stops, so a multi-byte character is
// not split. An id with fewer than eight characters comes back whole.
std::string short_id8(std::string_view id) {
  std::size_t pos = 0;
  for (int i = 0; i < 8 && pos < id.size(); ++i) {
    std::size_t next = pos;
    base::utf8_next(id, next);
    pos = next;
  }
  return std::string(id.substr(0, pos));
}

// Ends with a full reset, so colours set before the piece do not carry on after it.
std::string sgr(std::string_view params, std::string_view text) {
  return "\x1b[" + std::string(params) + "m" + std::string(text) + "\x1b[0m";
}

bool filter_line_shown(const DocsRmState& s) { return s.search_mode || !s.search_query.empty(); }

// Rows outside the frame are dropped, which lets the renderer compute positions for a very short
// terminal without checking each one.
void set_row(std::vector<std::string>& frame, std::size_t row, std::string line) {
  if (row < frame.size()) frame[row] = std::move(line);
}

// The cursor is an index into the filtered list, while the selection holds ids, so a selection
// stays with its document when the filter changes.
void toggle_selection(DocsRmState& s) {
  const auto visible = visible_documents(s);
  if (s.cursor >= visible.size()) return;
  const DocsRmRow& r = *visible[s.cursor];
  // erase reports whether the id was present, so one call both tests for the selection and removes
  // it.
  const bool was = s.selected_ids.erase(r.id) > 0;
  if (!was) s.selected_ids.insert(r.id);
  s.status_message = format_message(was ? "cli.docs_rm.unselected" : "cli.docs_rm.selected",
                                    {{"title", truncate_str(r.title, 26)}});
}

void clear_selection(DocsRmState& s) {
  // Counted before clearing, for the message. The number includes selected documents that the
  // current filter hides.
  const std::size_t n = s.selected_ids.size();
  s.selected_ids.clear();
  s.status_message =
      format_message("cli.docs_rm.selection_cleared", {{"count", std::to_string(n)}});
}

// Brings the cursor back into a list that may have shrunk. No screen height is known here, so for
// a non-empty list the scroll offset is left to docs_rm_clamp, which runs before the next regular
// draw.
void clamp_cursor_only(DocsRmState& s) {
  const std::size_t count = visible_documents(s).size();
  if (count == 0) {
    s.cursor = s.scroll = 0;
  } else {
    s.cursor = std::min(s.cursor, count - 1);
  }
}

// Chooses the targets and opens the confirmation; nothing is removed yet. The rows are copied into
// the dialog, so it does not depend on pointers into all_docs.
void open_dialog(DocsRmState& s) {
  if (s.all_docs.empty()) {
    s.status_message = msg("cli.docs_rm.no_documents_to_remove");
    return;
  }
  std::vector<DocsRmRow> targets;
  // A selection takes precedence over the cursor. It is matched against the whole list, so
  // selected documents hidden by the filter are included, in list order. Without a selection the
  // target is the row under the cursor.
  if (!s.selected_ids.empty()) {
    for (const auto& r : s.all_docs) {
      if (s.selected_ids.contains(r.id)) targets.push_back(r);
    }
  } else {
    const auto visible = visible_documents(s);
    if (s.cursor < visible.size()) targets.push_back(*visible[s.cursor]);
  }
  // Reached, for example, when nothing is selected and the filter matches no document.
  if (targets.empty()) return;
  RemovalDialog dialog;
  dialog.progress_total = targets.size();
  dialog.target_docs = std::move(targets);
  s.dialog = std::move(dialog);
}

// Removes the dialog's targets one after another inside the key handler, so no further key is read
// until the batch ends. A failure is counted and the loop goes on. Precondition: s.dialog is set.
void run_removal(DocsRmState& s, DocsRmServices& services,
                 const std::function<void(const DocsRmState&)>& draw) {
  const std::vector<DocsRmRow> targets = s.dialog->target_docs;
  s.dialog->deleting = true;
  s.dialog->progress_total = targets.size();
  const bool remote = s.dialog->remote_cleanup;
  std::size_t removed = 0, failed = 0, remote_removed = 0;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    s.dialog->progress_current = k + 1;
    s.dialog->current_deleting_title = targets[k].title;
    // Drawn before the work on this document starts, so its title and number are on screen during
    // a slow remote call.
    if (draw) draw(s);
    if (remote && services.delete_remote_article) {
      // A failed remote deletion keeps the document: its binding still names the article.
      auto gone = services.delete_remote_article(targets[k].id);
      if (!gone) {
        ++failed;
        continue;
      }
      // False from the service means that no article was bound: this counts as neither a failure
      // nor a remote removal, and the local deletion still follows.
      if (*gone) ++remote_removed;
    }
    auto result = services.delete_document(targets[k].id);
    // Success needs both a result without an error and a true value; a false value counts as a
    // failure. Ids that fail stay selected, so the next dialog targets them again if they are
    // still listed.
    if (result && *result) {
      ++removed;
      s.selected_ids.erase(targets[k].id);
    } else {
      ++failed;
    }
  }
  // The dialog goes first, then the list is read again from the vault, which makes pointers from
  // earlier visible_documents calls invalid. The cursor keeps its index, limited to the new
  // length.
  s.dialog.reset();
  auto listed = services.list_documents();
  s.all_docs = listed ? std::move(*listed) : std::vector<DocsRmRow>{};
  clamp_cursor_only(s);
  // The remote count is reported only when nothing failed; the partial message carries just the
  // local and failed counts. With 5 targets and 1 failed remote deletion it reports 4 removed and
  // 1 failed.
  if (failed == 0) {
    const std::string note =
        remote ? format_message("cli.docs_rm.remote_wiki_articles_cleanup_count",
                                {{"remote_success", std::to_string(remote_removed)}})
               : std::string();
    s.status_message =
        format_message("cli.docs_rm.local_documents_removed_successfully",
                       {{"local_success", std::to_string(removed)}, {"remote_note", note}});
  } else {
    s.status_message = format_message(
        "cli.docs_rm.document_removal_partial_failure",
        {{"local_success", std::to_string(removed)}, {"failed_count", std::to_string(failed)}});
  }
}

void move_up(DocsRmState& s) {
  const std::size_t n = visible_documents(s).size();
  if (n == 0) return;
  // Wraps from the first row to the last. The min handles a cursor beyond a shortened list: with 5
  // rows and the cursor at 9, it lands on 4.
  s.cursor = s.cursor == 0 ? n - 1 : std::min(s.cursor, n) - 1;
}

void move_down(DocsRmState& s) {
  const std::size_t n = visible_documents(s).size();
  if (n == 0) return;
  // Wraps from the last row to the first: with 5 rows, 4 becomes 0. The check for an empty list
  // above also prevents a division by zero.
  s.cursor = (s.cursor + 1) % n;
}

}  // namespace

// The filtered list that cursor and scroll index into. The pointers refer to elements of
// state.all_docs, so they must not be kept across a change to that vector. Both titles and ids are
// searched, ignoring case as far as lower_case does.
std::vector<const DocsRmRow*> visible_documents(const DocsRmState& state) {
  // A query of blanks trims to nothing and matches all documents, although the filter line is
  // still shown because the untrimmed query is not empty.
  const std::string needle = lower_case(trim_white(state.search_query));
  std::vector<const DocsRmRow*> out;
  for (const auto& r : state.all_docs) {
    if (needle.empty() || lower_case(r.title).find(needle) != std::string::npos ||
        lower_case(r.id).find(needle) != std::string::npos) {
      out.push_back(&r);
    }
  }
  return out;
}

// Number of document rows that fit. The renderer, the clamp, the mouse hit test and the page keys
// share this value, so they agree on what is on screen.
std::size_t docs_rm_list_rows(const DocsRmState& state, std::size_t height) {
  // Without a filter, 24 rows give 18 for documents: rows 2 to 19, with row 20 for the count of
  // those below and rows 21 to 23 for separator, status and controls. The filter line takes one
  // more. The result is at least 1, so paging still moves on a tiny screen.
  const std::size_t reserve = filter_line_shown(state) ? 7 : 6;
  return std::max<std::size_t>(height > reserve ? height - reserve : 0, 1);
}

// Frames the lines in a box as wide as the longest one, with at least 58 columns inside. Widths
// come from styled_width because the lines may contain colour sequences.
std::vector<std::string> draw_alert_box(std::string_view title,
                                        const std::vector<std::string>& lines) {
  std::size_t inner = 58;
  for (const auto& l : lines) inner = std::max(inner, styled_width(l));
  const std::string border = "\x1b[1;97;41m";
  std::vector<std::string> out;
  std::string top = "\u250c\u2500 " + std::string(title) + " \u2500";
  const std::size_t top_width = styled_width(top);
  // The top is filled to inner + 3 columns before its corner, matching the other rows: bar, space,
  // text, space, bar makes inner + 4, or 62 at the minimum.
  if (inner + 3 > top_width) top += repeat("\u2500", inner + 3 - top_width);
  out.push_back(border + top + "\u2510\x1b[0m");
  for (const auto& l : lines) {
    const std::size_t w = styled_width(l);
    out.push_back(border + "\u2502\x1b[0m " + l + std::string(inner > w ? inner - w : 0, ' ') +
                  " " + border + "\u2502\x1b[0m");
  }
  out.push_back(border + "\u2514" + repeat("\u2500", inner + 2) + "\u2518\x1b[0m");
  return out;
}

// Builds the whole frame from the state without changing it; cursor and scroll are expected to
// have been fitted by docs_rm_clamp. Later steps overwrite earlier rows, so the bottom lines win
// over the list on a short screen and the dialog wins over both.
std::vector<std::string> render_docs_rm_screen(const DocsRmState& s, std::size_t W, std::size_t H) {
  std::vector<std::string> frame(H);
  // Row counted from the bottom, held at 0 rather than wrapping below zero: at 24 rows, 4 back is
  // row 20.
  const auto floor_row = [&](std::size_t back) { return H > back ? H - back : 0; };
  // 1. Header.
  const std::string title =
      format_message("cli.docs_rm.document_removal_manager_title",
                     {{"state_vault_display_name", strip_control_chars(s.vault_display_name)}});
  const std::string counts =
      format_message("cli.docs_rm.document_count_and_selected_count",
                     {{"state_all_docs_count", std::to_string(s.all_docs.size())},
                      {"state_selected_ids_count", std::to_string(s.selected_ids.size())}});
  const std::size_t used = styled_width(title) + styled_width(counts);
  const std::string gap(W > used ? W - used : 0, ' ');
  set_row(frame, 0, "\x1b[1;97;44m" + pad_to_width(title + gap + counts, W) + "\x1b[0m");
  // 2. Filter line.
  const bool filter_shown = filter_line_shown(s);
  if (filter_shown) {
    const std::string text =
        format_message("cli.docs_rm.filter_query_and_clear_hint",
                       {{"state_search_query", strip_control_chars(s.search_query)},
                        {"cursor_char", s.search_mode ? "\u2588" : ""}});
    // Drawn also while the query is still empty in search mode, so the user sees where typing
    // goes.
    set_row(frame, 1, "\x1b[1;93;48;5;236m" + pad_to_width(text, W) + "\x1b[0m");
  }
  // 3. List area.
  const std::size_t start = filter_shown ? 3 : 2;
  const std::size_t L = docs_rm_list_rows(s, H);
  // L is at least 1 even when there is no room, so the list is also stopped at the fourth row from
  // the bottom. At 5 rows, row 2 belongs to the separator and the bound of 1 leaves the list out.
  const std::size_t bound = std::min(floor_row(4), start + L);
  const auto visible = visible_documents(s);
  if (s.all_docs.empty()) {
    const std::string texts[] = {"",
                                 msg("cli.docs_rm.knowledge_base_has_no_documents"),
                                 "",
                                 msg("cli.docs_rm.source_scan_import_tip"),
                                 msg("cli.docs_rm.press_esc_or_q_to_exit"),
                                 ""};
    // Centres a block 56 columns wide: an 80-column screen gives an indent of 12.
    const std::string indent(W > 56 ? (W - 56) / 2 : 0, ' ');
    for (std::size_t k = 0; k < 6; ++k) {
      const std::size_t row = start + 1 + k;
      if (row < floor_row(4))
        set_row(frame, row, "\x1b[90m" + pad_to_width(indent + texts[k], W) + "\x1b[0m");
    }
  } else if (!visible.empty()) {
    for (std::size_t i = 0; start + i < bound && s.scroll + i < visible.size(); ++i) {
      const std::size_t j = s.scroll + i;
      const DocsRmRow& r = *visible[j];
      const std::string marker = j == s.cursor ? "> " : "  ";
      const std::string box = s.selected_ids.contains(r.id) ? sgr("1;92", "[x]") : sgr("90", "[ ]");
      const std::string label = output::document_status_label(r.content_status);
      const std::size_t lw = styled_width(label);
      // Width left for the title. Marker 2, box 3, space 1, id 8 and two gaps of 2 make 18
      // columns; the 20 leaves two spare. With a 6-column label on an 80-column screen the title
      // gets 54, and it keeps at least 10 on a narrow one.
      const std::size_t a = std::max<std::size_t>(W > lw + 20 ? W - (lw + 20) : 0, 10);
      const std::string t = truncate_str(r.title, a);
      const std::size_t tw = output::visible_width(t);
      // The title is padded to its full share so that the labels line up in one column.
      const std::string text = marker + box + " " + sgr("33", short_id8(r.id)) + "  " + t +
                               std::string(a > tw ? a - tw : 0, ' ') + "  " + label;
      set_row(frame, start + i,
              j == s.cursor ? "\x1b[1;96;48;5;236m" + pad_to_width(text, W) + "\x1b[0m"
                            : pad_to_width(text, W));
    }
  } else if (start < H) {
    set_row(frame, start,
            "\x1b[90m" +
                pad_to_width(
                    format_message("cli.docs_rm.no_documents_match_filter",
                                   {{"state_search_query", strip_control_chars(s.search_query)}}),
                    W) +
                "\x1b[0m");
  }
  // 4. Position lines.
  if (visible.size() > L) {
    // Without a filter this is the free row 1 under the header.
    if (s.scroll > 0 && !filter_shown && start - 1 < H) {
      set_row(frame, start - 1,
              "\x1b[90m" +
                  pad_to_width(format_message("cli.docs_rm.more_documents_above",
                                              {{"above_count", std::to_string(s.scroll)}}),
                               W) +
                  "\x1b[0m");
    }
    // Compared before subtracting because the sizes are unsigned. With 30 matches, 18 rows and a
    // scroll of 4, 8 remain below.
    const std::size_t below = visible.size() > L + s.scroll ? visible.size() - (L + s.scroll) : 0;
    if (below > 0 && start + L <= floor_row(4) && H >= 4) {
      set_row(frame, start + L,
              "\x1b[90m" +
                  pad_to_width(format_message("cli.docs_rm.more_documents_below",
                                              {{"below_count", std::to_string(below)}}),
                               W) +
                  "\x1b[0m");
    }
  }
  // 5-7. Separator, status, controls.
  set_row(frame, floor_row(3), "\x1b[90m" + repeat("\u2500", W) + "\x1b[0m");
  // Messages can contain document titles, so control characters are stripped before they could
  // reach the terminal as commands.
  const std::string status = s.status_message.empty()
                                 ? msg("cli.docs_rm.document_removal_controls_tip")
                                 : " \u25b6 " + strip_control_chars(s.status_message);
  set_row(frame, floor_row(2), "\x1b[1;96m" + pad_to_width(status, W) + "\x1b[0m");
  const std::string controls = s.search_mode         ? msg("cli.docs_rm.search_mode_controls")
                               : !s.all_docs.empty() ? msg("cli.docs_rm.document_list_controls")
                                                     : msg("cli.docs_rm.quit_controls");
  set_row(frame, floor_row(1), "\x1b[90m" + pad_to_width(controls, W) + "\x1b[0m");
  // 8. Dialog.
  if (s.dialog) {
    // While deleting is false the box asks for confirmation; run_removal sets it, and the same box
    // then shows progress.
    const RemovalDialog& d = *s.dialog;
    std::vector<std::string> lines;
    std::string box_title;
    if (!d.deleting) {
      const std::size_t n = d.target_docs.size();
      box_title = msg("cli.docs_rm.confirm_remove_knowledge_base_documents");
      lines.emplace_back();
      lines.push_back(format_message("cli.docs_rm.confirm_remove_documents_from_knowledge_base",
                                     {{"m_target_docs_count", std::to_string(n)}}));
      lines.emplace_back();
      // At most five targets are listed, to keep the box short. The line added for larger sets
      // carries the total, not the number left out.
      for (std::size_t i = 0; i < std::min<std::size_t>(n, 5); ++i) {
        lines.push_back("   \u2022 [" + short_id8(d.target_docs[i].id) + "] " +
                        truncate_str(d.target_docs[i].title, 38));
      }
      if (n > 5) {
        lines.push_back(format_message("cli.docs_rm.additional_documents_total",
                                       {{"m_target_docs_count", std::to_string(n)}}));
      }
      lines.emplace_back();
      lines.push_back(format_message(
          "cli.docs_rm.toggle_remote_wiki_cleanup",
          {{"remote_badge", msg(d.remote_cleanup ? "cli.docs_rm.delete_linked_collaborative_wiki_on"
                                                 : "cli.docs_rm.keep_remote_wiki_article_off")}}));
      lines.emplace_back();
      // This limit must match high_risk in docs_rm_handle_event, because the hint describes what
      // Enter does there.
      lines.push_back(msg(n < 4 ? "cli.docs_rm.confirm_removal_or_cancel"
                                : "cli.docs_rm.high_risk_operation_confirm_or_cancel"));
    } else {
      box_title = msg("cli.docs_rm.cleaning_knowledge_base_documents");
      lines.emplace_back();
      lines.push_back(format_message(
          "cli.docs_rm.processing_item_progress",
          {{"m_progress_current", std::to_string(d.progress_current)},
           {"m_progress_total", std::to_string(d.progress_total)},
           {"truncate_str_m_current_deleting_title", truncate_str(d.current_deleting_title, 36)}}));
      lines.push_back(msg("cli.docs_rm.wait_data_update_do_not_close_terminal"));
      lines.emplace_back();
    }
    const auto box = draw_alert_box(box_title, lines);
    // Three targets make 10 lines plus 2 borders, so on 24 rows the box starts at row 6. A box
    // taller than the screen starts at row 0 and loses its lower rows.
    const std::size_t top = H > box.size() ? (H - box.size()) / 2 : 0;
    for (std::size_t j = 0; j < box.size(); ++j) {
      const std::size_t bw = styled_width(box[j]);
      // Replaces the whole row, so the list does not show on either side of the box.
      set_row(frame, top + j, std::string(W > bw ? (W - bw) / 2 : 0, ' ') + box[j]);
    }
  }
  return frame;
}

// Must run before a regular draw, since keys, filter changes and resizes move the cursor without
// fitting the scroll offset. It scrolls just far enough to show the cursor.
void docs_rm_clamp(DocsRmState& s, std::size_t height) {
  const std::size_t count = visible_documents(s).size();
  if (count == 0) {
    s.cursor = s.scroll = 0;
    return;
  }
  const std::size_t L = docs_rm_list_rows(s, height);
  s.cursor = std::min(s.cursor, count - 1);
  if (s.cursor < s.scroll) {
    s.scroll = s.cursor;
  } else if (s.cursor >= s.scroll + L) {
    // Puts the cursor on the last visible row: with 18 rows, cursor 20 gives scroll 3, showing
    // documents 3 to 20.
    s.scroll = s.cursor + 1 > L ? s.cursor + 1 - L : 0;
  }
}

// Routes one event by mode: an open dialog takes keys first, then search mode, then the list. The
// height must be that of the frame on screen, because mouse rows and page sizes are derived from
// it. draw is used just for progress during a removal.
DocsRmAction docs_rm_handle_event(DocsRmState& s, const TerminalEvent& event, std::size_t height,
                                  DocsRmServices& services,
                                  const std::function<void(const DocsRmState&)>& draw) {
  if (event.type == TerminalEvent::Type::Mouse) {
    if (event.mouse.action != MouseAction::LeftPress || s.dialog || s.search_mode) {
      return DocsRmAction::None;
    }
    // Search mode was ruled out above, so the query alone decides whether the filter line is
    // shown; the result must equal the first list row in render_docs_rm_screen.
    const std::size_t start = s.search_query.empty() ? 2 : 3;
    const std::size_t L = docs_rm_list_rows(s, height);
    const std::size_t r = event.mouse.row;
    if (r < start || r >= start + L) return DocsRmAction::None;
    // With no filter and a scroll of 4, a click on screen row 5 means document 5 - 2 + 4 = 7.
    const std::size_t i = r - start + s.scroll;
    if (i >= visible_documents(s).size()) return DocsRmAction::None;
    // The first click on a row moves the cursor there; a click on the row that already has it
    // toggles the selection.
    if (s.cursor == i) {
      toggle_selection(s);
    } else {
      s.cursor = i;
    }
    return DocsRmAction::Redraw;
  }
  if (event.type != TerminalEvent::Type::Key || event.key.kind == KeyKind::Release) {
    return DocsRmAction::None;
  }
  const KeyEvent& k = event.key;
  const bool is_char = k.code == KeyCode::Char;
  // The dialog consumes all key events, so Esc here closes the dialog and not the manager.
  if (s.dialog) {
    const bool high_risk = s.dialog->target_docs.size() >= 4;
    if (is_char && (k.ch == U'y' || k.ch == U'Y')) {
      run_removal(s, services, draw);
    } else if (is_char && (k.ch == U'r' || k.ch == U'R')) {
      s.dialog->remote_cleanup = !s.dialog->remote_cleanup;
    } else if ((is_char && (k.ch == U'n' || k.ch == U'N')) || k.code == KeyCode::Esc) {
      s.dialog.reset();
    } else if (k.code == KeyCode::Enter && !high_risk) {
      s.dialog.reset();
    }
    return DocsRmAction::Redraw;
  }
  // Letters such as j, k and q are text here, so moving within the matches is left to the arrow
  // keys.
  if (s.search_mode) {
    bool clamp = true;
    switch (k.code) {
      case KeyCode::Backspace:
        if (!s.search_query.empty()) {
          s.search_query.resize(
              base::utf8_floor_boundary(s.search_query, s.search_query.size() - 1));
        }
        break;
      case KeyCode::Enter:
        // Enter keeps the filter and returns to the list keys, while Esc also drops the query.
        s.search_mode = false;
        break;
      case KeyCode::Esc:
        s.search_mode = false;
        s.search_query.clear();
        break;
      case KeyCode::Up:
        move_up(s);
        // The move functions already leave the cursor within the matches, so no clamping is
        // needed.
        clamp = false;
        break;
      case KeyCode::Down:
        move_down(s);
        clamp = false;
        break;
      case KeyCode::Char:
        s.search_query += base::to_utf8(k.ch);
        break;
      default:
        clamp = false;
        break;
    }
    // A changed query can shorten the list below the cursor. The cursor keeps its position number,
    // so it may now point at a different document.
    if (clamp) clamp_cursor_only(s);
    return DocsRmAction::Redraw;
  }
  const std::size_t count = visible_documents(s).size();
  const std::size_t L = docs_rm_list_rows(s, height);
  switch (k.code) {
    case KeyCode::Up:
      move_up(s);
      break;
    case KeyCode::Down:
      move_down(s);
      break;
    case KeyCode::Home:
      s.cursor = s.scroll = 0;
      break;
    case KeyCode::End:
      // The count is checked because count - 1 would wrap around on an empty list.
      if (count > 0) s.cursor = count - 1;
      break;
    case KeyCode::PageUp:
      s.cursor = s.cursor > L ? s.cursor - L : 0;
      break;
    case KeyCode::PageDown:
      // With 30 documents, a page of 18 and the cursor at 20, the move stops at 29.
      if (count > 0) s.cursor = std::min(count - 1, s.cursor + L);
      break;
    case KeyCode::Enter:
      open_dialog(s);
      break;
    case KeyCode::Esc:
      return DocsRmAction::Quit;
    case KeyCode::Char:
      // Tested before the plain letters, where c without Ctrl clears the selection.
      if (k.ch == U'c' && k.ctrl) return DocsRmAction::Quit;
      switch (k.ch) {
        case U'k':
          move_up(s);
          break;
        case U'j':
          move_down(s);
          break;
        case U'g':
          s.cursor = s.scroll = 0;
          break;
        case U'G':
          if (count > 0) s.cursor = count - 1;
          break;
        case U' ':
          toggle_selection(s);
          break;
        case U'/':
          s.search_mode = true;
          break;
        case U'c':
          clear_selection(s);
          break;
        case U'd':
          open_dialog(s);
          break;
        case U'q':
          return DocsRmAction::Quit;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return DocsRmAction::Redraw;
}

// Binds the manager's three operations to a real vault. Each function holds a shared reference, so
// the vault object lives as long as any of them. Errors are turned into text here, which keeps
// vault and remote error types out of the screen code.
DocsRmServices vault_docs_rm_services(std::shared_ptr<vault::Vault> vault_handle) {
  DocsRmServices services;
  services.list_documents = [vault_handle]() -> std::expected<std::vector<DocsRmRow>, std::string> {
    auto rows = library::list_documents_with_sync(*vault_handle);
    if (!rows) return std::unexpected(std::string(commands::vault_error_message(rows.error())));
    std::vector<DocsRmRow> out;
    out.reserve(rows->size());
    for (auto& r : *rows)
      out.push_back({r.document.id, r.document.title, r.document.content_status});
    return out;
  };
  services.delete_document =
      [vault_handle](const std::string& id) -> std::expected<bool, std::string> {
    auto removed = library::delete_document(*vault_handle, id);
    if (!removed)
      return std::unexpected(std::string(commands::vault_error_message(removed.error())));
    return *removed;
  };
  // The bound article goes through the remote-call gate with the account's stored credential.
  services.delete_remote_article =
      [vault_handle](const std::string& id) -> std::expected<bool, std::string> {
    auto binding = collaboration::get_active_wiki_binding(*vault_handle, id);
    if (!binding)
      return std::unexpected(std::string(commands::vault_error_message(binding.error())));
    // Having no active binding is a normal result, and returning here means that the secret store
    // is not opened for such documents.
    if (!*binding) return false;
    auto secrets = platform::open_secret_store();
    auto credentials = std::make_shared<platform_client::CredentialStore>(secrets);
    collaboration::RemoteContext ctx{vault_handle, credentials,
                                     collaboration::default_platform_transport(credentials)};
    auto removed = collaboration::delete_remote_article(ctx, (*binding)->target_article_id);
    if (!removed)
      return std::unexpected(std::string(chat::remote_error_code_word(removed.error())));
    return true;
  };
  return services;
}

// Runs the manager until the user quits and returns the exit code. Whatever can fail early, such
// as the configuration, the console check, the vault and the first listing, comes before the full
// screen, so those errors are printed on the ordinary screen.
int open_docs_rm_tui(const std::string& vault_path) {
  auto config = config::load_global_config();
  if (!config) {
    output::print_error_line(message_text("cli.i18n.initialize_failed"));
    return commands::kExitFailure;
  }
  // Set before the remaining messages are looked up, so that they appear in the configured
  // language.
  i18n::apply_ui_language(config::ui_language_word(config->ui.language));
  if (!output::interactive_console()) {
    output::print_error_line(message_text("cli.docs_rm.interactive_required"));
    return commands::kExitFailure;
  }
  auto opened = commands::open_command_vault(vault_path);
  if (!opened) return opened.error();
  DocsRmServices services = vault_docs_rm_services(std::move(*opened));
  DocsRmState state;
  auto listed = services.list_documents();
  if (!listed) {
    output::print_error_line(
        format_message("cli.docs_rm.read_failed", {{"error", listed.error()}}));
    return commands::kExitFailure;
  }
  state.all_docs = std::move(*listed);
  const std::filesystem::path path(vault_path);
  const std::string name = path.filename().string();
  // Falls back to the path as given when it has no file name, as in "v/", or when the name is not
  // valid UTF-8.
  state.vault_display_name = !name.empty() && base::is_valid_utf8(name) ? name : vault_path;
  FullScreenSession session;
  if (auto ec = enter_full_screen()) {
    output::print_error_line(format_message(
        "cli.docs_rm.screen_failed", {{"error", std::string(commands::io_error_message(*ec))}}));
    return commands::kExitFailure;
  }
  std::vector<std::string> previous;
  EventReader reader;
  output::TerminalSize size = output::terminal_size();
  // Captures size and previous by reference, so progress frames drawn from run_removal use the
  // size read at the start of the current pass and keep the record of what was last drawn.
  const auto draw = [&](const DocsRmState& st) {
    const auto frame = render_docs_rm_screen(st, size.columns, size.rows);
    (void)output::write_and_flush(frame_update(previous, frame, size.columns, false));
    previous = frame;
  };
  for (;;) {
    // Read on each pass, including those where the poll returned no event, so a resize shows up
    // without a key press. The same height then serves the clamp, the drawing and the event
    // handling.
    size = output::terminal_size();
    docs_rm_clamp(state, size.rows);
    draw(state);
    auto event = reader.poll(kEventPollInterval);
    if (!event) continue;
    const auto action = docs_rm_handle_event(state, *event, size.rows, services, draw);
    if (action == DocsRmAction::Quit) break;
    // The next draw gives frame_update an empty previous frame instead of the last one drawn.
    if (action == DocsRmAction::Redraw) previous.clear();
  }
  suspend_full_screen();
  return commands::kExitOk;
}

}  // namespace lorvex::cli::tui
