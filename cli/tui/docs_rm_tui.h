// The document-removal manager: a full-screen list of a vault's documents with a check box per
// row, a live filter, keyboard and mouse selection, and a red confirmation dialog that removes
// the chosen documents (optionally with their linked remote wiki articles) and shows which one is
// being removed.
//
// The frame is a pure function of the state and the terminal size (`render_docs_rm_screen`);
// events change the state through `docs_rm_handle_event`, which reaches the vault only through
// `DocsRmServices`, so the whole screen can be driven without a terminal. `open_docs_rm_tui`
// owns the terminal: it refuses to run without a console, and line mode comes back on quit,
// on a signal and when an exception unwinds through it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/tui/terminal_events.h"
#include "infra/vault/vault.h"

namespace lorvex::cli::tui {

struct DocsRmRow {
  std::string id;
  std::string title;
  std::string content_status;
};

struct RemovalDialog {
  std::vector<DocsRmRow> target_docs;
  std::string current_deleting_title;
  std::size_t progress_current = 0;
  std::size_t progress_total = 0;
  bool remote_cleanup = false;
  bool deleting = false;
};

struct DocsRmState {
  std::vector<DocsRmRow> all_docs;
  std::string search_query;
  std::string status_message;
  std::string vault_display_name;
  std::optional<RemovalDialog> dialog;
  std::set<std::string> selected_ids;
  std::size_t cursor = 0;
  std::size_t scroll = 0;
  bool search_mode = false;
};

// The vault side of the manager.
struct DocsRmServices {
  // The document rows in list order, or the error text.
  std::function<std::expected<std::vector<DocsRmRow>, std::string>()> list_documents;
  // Removes one document: true when it existed and is gone, false when no document has the id;
  // the error text on failure.
  std::function<std::expected<bool, std::string>(const std::string&)> delete_document;
  // Deletes the remote article bound to the document: true when one was deleted, false when the
  // document has none; the error text when the deletion failed, and the document is then kept
  // (with its binding) and counted as failed. Empty: remote cleanup removes nothing remote.
  std::function<std::expected<bool, std::string>(const std::string&)> delete_remote_article;
};

std::vector<const DocsRmRow*> visible_documents(const DocsRmState& state);
std::size_t docs_rm_list_rows(const DocsRmState& state, std::size_t height);
std::vector<std::string> draw_alert_box(std::string_view title,
                                        const std::vector<std::string>& lines);
// Exactly `height` lines.
std::vector<std::string> render_docs_rm_screen(const DocsRmState& state, std::size_t width,
                                               std::size_t height);
// The cursor and scroll clamp of a loop turn.
void docs_rm_clamp(DocsRmState& state, std::size_t height);

enum class DocsRmAction { None, Redraw, Quit };

// Handles one event at a terminal of `width` x `height`. `draw` is called with the state before
// each document of a removal run, so the dialog can show its progress.
DocsRmAction docs_rm_handle_event(DocsRmState& state, const TerminalEvent& event,
                                  std::size_t height, DocsRmServices& services,
                                  const std::function<void(const DocsRmState&)>& draw);

// The services over an open vault.
DocsRmServices vault_docs_rm_services(std::shared_ptr<vault::Vault> vault);

// Runs the manager over the vault at `vault_path`; the process exit code.
int open_docs_rm_tui(const std::string& vault_path);

}  // namespace lorvex::cli::tui
