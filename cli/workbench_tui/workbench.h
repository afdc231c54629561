// The document workbench: `run_workbench` opens a vault in a full-screen, keyboard-driven view
// with tabs for documents, sources, models and jobs, a categories pane, a detail pane and a
// full-screen reader, and runs the program's own commands on the rows the user picks.
//
// The loop measures the terminal, builds a frame from the state, writes only the lines that
// changed and waits at most 50 ms for an event. Commands run on the loop's thread with the
// terminal handed back in line mode (`WorkbenchHost`), so they print and ask as on the command
// line; the full screen comes back afterwards, and also on quit, on a signal and when an
// exception unwinds through the loop.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/full_screen_openers.h"
#include "cli/tui/terminal_events.h"
#include "cli/workbench_tui/workbench_state.h"

namespace lorvex::cli::workbench {

// What the workbench's actions reach outside its own state: the commands it runs and the
// terminal hand-over around them. Tests stand in a recording host.
class WorkbenchHost {
 public:
  virtual ~WorkbenchHost() = default;
  virtual int process_clean(const std::shared_ptr<vault::Vault>& vault,
                            std::span<const std::string> args) = 0;
  virtual int process_ocr(const std::shared_ptr<vault::Vault>& vault,
                          std::span<const std::string> args) = 0;
  virtual int model(vault::Vault& vault, std::string_view sub,
                    std::span<const std::string> args) = 0;
  virtual int jobs(const std::shared_ptr<vault::Vault>& vault, std::string_view sub,
                   std::span<const std::string> args) = 0;
  // `docs rm` with its whole argument list, the vault path first.
  virtual int docs_rm(std::span<const std::string> args) = 0;
  virtual void parse_sources(vault::Vault& vault, const std::vector<std::string>& source_ids) = 0;
  // Line mode before a command, the return prompt after an Enter-started one, full screen after.
  virtual void suspend() = 0;
  virtual void print_line(std::string_view text) = 0;
  virtual void wait_for_key() = 0;
  virtual void resume() = 0;
};

// The host that runs the real commands on the real terminal.
WorkbenchHost& terminal_host();

// Dispatches one event to the reader, the categories pane, the move prompt, the picker, the
// search prompt or the list screen; true when the workbench ends. `columns` x `rows` is the size
// the last frame was built for.
bool workbench_handle_event(WorkbenchState& state, const tui::TerminalEvent& event,
                            std::size_t columns, std::size_t rows, WorkbenchHost& host);
// The frame for the current mode (derived values must be computed).
std::vector<std::string> build_workbench_frame(WorkbenchState& state, std::size_t columns,
                                               std::size_t rows);
// A state over an open vault: lists and categories pane loaded, initial values set.
WorkbenchState make_workbench_state(std::shared_ptr<vault::Vault> vault,
                                    const std::string& vault_path, WorkbenchTab tab,
                                    DocumentStatusFilter filter, WorkbenchIntent intent,
                                    bool start_in_categories);

// Opens the workbench over the vault at `vault_path`; the exit code (0 after quitting, 1 without
// a console or when the full screen cannot be entered, the vault's open failure code).
int run_workbench(const std::string& vault_path, WorkbenchTab tab, DocumentStatusFilter filter,
                  WorkbenchIntent intent, bool start_in_categories);

// `run_workbench` with the tab, status filter, intent and categories flag of a command's view.
int open_workbench_view(const std::string& vault_path, commands::WorkbenchView view);

}  // namespace lorvex::cli::workbench
