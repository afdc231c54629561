// The REPL session: see repl_session.h.
#include "cli/repl/repl_session.h"

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <variant>
#include <vector>

#include "cli/command_table.h"
#include "cli/commands/command_vault.h"
#include "cli/commands/update_command.h"
#include "cli/dispatcher.h"
#include "cli/output/interrupt.h"
#include "cli/output/terminal.h"
#include "cli/repl/completion.h"
#include "cli/repl/highlight.h"
#include "cli/repl/input_line.h"
#include "cli/repl/line_history.h"
#include "cli/repl/line_reader.h"
#include "cli/repl/line_words.h"
#include "cli/repl/session_vault.h"
#include "cli/repl/start_screen.h"
#include "cli/repl/status_bar.h"
#include "core/base/utf8.h"
#include "infra/common/app_home.h"
#include "infra/config/config_load.h"
#include "infra/config/value_text.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/collaboration_session.h"
#include "infra/library/document_sync_list.h"
#include "infra/library/work_counts.h"
#include "infra/providers/provider_store.h"

namespace lorvex::cli::repl {
namespace {

namespace fs = std::filesystem;
using output::print_error;
using output::print_warning;

using i18n::text;

// Puts the terminal back in order when the session ends, however it ends.
struct ScreenTeardown {
  // Set once the scroll region is in place, so a piped session, or a return before that point,
  // writes nothing here.
  bool armed = false;
  ~ScreenTeardown() {
    if (!armed || !output::is_console(1)) return;
    // The size is read again because the window may have changed since the start. Colours and
    // scroll region are reset, then the input and status rows are erased from row rows - 1 down
    // (23 of 24) and the cursor is shown.
    const int rows = output::terminal_size().rows;
    (void)output::write_and_flush("\x1b[0m\x1b[r\x1b[" + std::to_string(std::max(rows - 1, 1)) +
                                  ";1H\x1b[J\x1b[?25h");
  }
};

// Refills the status bar's data before each interactive prompt. The values are blanked first and
// filled only by lookups that succeed, so a failure shows nothing instead of the last prompt's
// numbers. The vault is a local and is released on return, before the user starts typing.
void take_snapshot(const std::string& vault_path, StatusBarState& status) {
  const fs::path path(vault_path);
  std::string name = path.filename().string();
  // A path ending in a separator has an empty file name.
  if (name.empty()) name = "vault";
  status.vault_name = base::utf8_lossy(name);
  status.account_state = {};
  status.document_count = 0;
  status.pending_count = 0;
  status.provider_label.reset();
  auto opened = commands::open_command_vault(vault_path);
  if (opened) {
    auto& vault = **opened;
    // The outer test covers a failed load, the inner one a vault without a session; both leave the
    // default account state, as does a status other than the two below.
    if (auto session = library::load_collaboration_session(vault); session && *session) {
      const auto& s = **session;
      if (s.status == "active") {
        status.account_state = {AccountState::Kind::Online, library::session_user_label(s),
                                library::session_tenant_label(s)};
      } else if (s.status == "expired") {
        status.account_state = {AccountState::Kind::Expired, library::session_user_label(s), {}};
      }
    }
    if (auto docs = library::list_documents_with_sync(vault)) status.document_count = docs->size();
    if (auto pending = library::count_pending_processing_tasks(vault))
      status.pending_count = *pending;
    if (auto provider = providers::first_active_provider_name(vault); provider && *provider) {
      status.provider_label = **provider;
    }
  }
  status.dirty = true;
}

// Reads one line from a pipe or file; nothing at end of input.
std::optional<std::string> read_piped_line(bool& failed) {
  std::string line;
  // Tells an empty line from the end of input: "\n" gives an empty string, while EOF before any
  // byte gives nullopt. A last line without a newline is still returned.
  bool any = false;
  for (;;) {
    // Kept as int, since a char could not tell EOF from the byte 0xFF.
    const int c = std::fgetc(stdin);
    if (c == EOF) {
      failed = std::ferror(stdin) != 0;
      break;
    }
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  // Accepts CRLF input; only one carriage return at the end is removed.
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

bool is_area(std::string_view word) {
  for (const auto& row : command_table()) {
    if (row.area == word) return true;
  }
  return false;
}

}  // namespace

// Sets up the terminal, finds the vault, loads the history, then loops: read a line, split it,
// record it, run it. Every branch stores its exit code in last_result, which the next status bar
// shows and a piped session returns. `continue` goes to the next prompt; `break` goes to the
// shared ending that saves the history.
int run_repl(const std::optional<std::string>& vault) {
  // Checked before the terminal is touched, so this failure is printed on an unchanged screen.
  if (auto failure = message_language_failure()) {
    print_language_failure(*failure);
    return commands::kExitFailure;
  }
  const bool interactive = output::interactive_console();
  // Ctrl+C stops the running command or question and comes back to the prompt; it never ends
  // the session (so the screen teardown below always runs).
  output::install_interrupt_handler();
  // Declared ahead of the early returns, so its destructor covers all of them; it acts only once
  // armed.
  ScreenTeardown teardown;
  StatusBarState status;
  if (interactive) {
    // Output scrolls in rows 1 to rows - 2, which keeps the last two for input and status: 1 to 22
    // of 24. The lower bound of 1 keeps the sequence valid on tiny terminals.
    const auto size = output::terminal_size();
    output::enable_virtual_terminal();
    (void)output::write_and_flush("\x1b[0m\x1b[1;" + std::to_string(std::max(size.rows - 2, 1)) +
                                  "r\x1b[1;1H");
    status.columns = size.columns;
    status.rows = size.rows;
    teardown.armed = true;
    install_resize_handler();
    print_logo();
  }
  const SessionVault resolved = resolve_session_vault(vault, interactive);
  // An int means the search for a vault has already settled the exit code.
  if (const int* code = std::get_if<int>(&resolved)) return *code;
  if (std::holds_alternative<NoSessionVault>(resolved)) {
    // No session follows, so the screen is not cleared after the output of the empty command,
    // whose code becomes the result.
    teardown.armed = false;
    return dispatch_command({});
  }
  const std::string vault_path = std::get<std::string>(resolved);
  print_summary(vault_path);
  if (!print_update_notice()) return commands::kExitFailure;

  CompletionLists lists;
  refresh_completion_ids(vault_path, lists);
  // Used when the configuration cannot be loaded or sets no limit.
  std::size_t capacity = 1000;
  if (auto config = config::load_global_config(); config && config->repl.max_history) {
    capacity = static_cast<std::size_t>(*config->repl.max_history);
  }
  LineHistory history(capacity);
  // Lives outside the loop because the reader holds typed-ahead bytes: the rest of a pasted text
  // has to reach the next read. It stays empty for piped input.
  std::optional<LineReader> reader;
  if (interactive) {
    auto created = LineReader::create();
    if (!created) {
      print_error(created.error());
      return commands::kExitFailure;
    }
    reader.emplace(std::move(*created));
  }
  if (auto home = common::app_home_dir()) {
    const fs::path path = *home / "history";
    std::error_code ec;
    // No file yet is normal and gives no warning. One that exists but fails to load warns, and the
    // session goes on.
    if (fs::exists(path, ec)) {
      if (auto loaded = history.load(path); !loaded) {
        print_warning(i18n::format_message("cli.repl.session.history_read_failed",
                                           {{"error", loaded.error()}}));
      }
    }
  }

  // Empty until something has run, so the status bar shows no result at first and a piped session
  // without commands returns 0.
  std::optional<int> last_result;
  for (;;) {
    ReadOutcome outcome;
    if (interactive) {
      take_snapshot(vault_path, status);
      if (last_result) status.last_exit_code = static_cast<std::uint32_t>(*last_result);
      outcome = reader->read(status, history, lists);
      // The window may have been resized while the line was typed, so the rows below are computed
      // from a fresh size.
      const auto size = output::terminal_size();
      status.columns = size.columns;
      status.rows = size.rows;
      const int rows = size.rows;
      // Erases the input row, sets the scroll region again and puts the cursor on its last row, so
      // that command output scrolls above the two fixed rows. With 24 rows: erase 23, region 1 to
      // 22, cursor at 22.
      std::string frame = "\x1b[0m\x1b[" + std::to_string(std::max(rows - 1, 1)) +
                          ";1H\x1b[2K\x1b[1;" + std::to_string(std::max(rows - 2, 1)) + "r\x1b[" +
                          std::to_string(std::max(rows - 2, 1)) + ";1H";
      // The input row has just been erased, so the line is repeated in the scrolling area as a
      // record above its output.
      if (outcome.kind == ReadOutcome::Kind::Line && !outcome.text.empty()) {
        if (output::color_enabled()) {
          frame += output::paint("96", kPrompt) + highlight_line(outcome.text);
        } else {
          frame += std::string(kPrompt) + outcome.text;
        }
        frame += "\r\n";
      }
      if (auto ec = output::write_and_flush(frame)) {
        // Replaces the line that was read, so a command is not run once the terminal can no longer
        // be written.
        outcome = {ReadOutcome::Kind::Error, ec.message()};
      }
      // The status bar and input rows were erased: the next draw starts afresh.
      status.drawn_once = false;
    } else {
      bool failed = false;
      auto line = read_piped_line(failed);
      // Tested before the line, so a part read before the failure is not run as a command.
      if (failed) {
        outcome = {ReadOutcome::Kind::Error, "read error"};
      } else if (!line) {
        outcome = {ReadOutcome::Kind::EndOfInput, {}};
      } else {
        outcome = {ReadOutcome::Kind::Line, std::move(*line)};
      }
    }
    // Ctrl+C at the prompt drops the line and leaves the last result as it was.
    if (outcome.kind == ReadOutcome::Kind::Interrupted) continue;
    if (outcome.kind == ReadOutcome::Kind::EndOfInput) break;
    if (outcome.kind == ReadOutcome::Kind::Error) {
      print_error(outcome.text);
      last_result = 1;
      break;
    }
    std::string_view line = outcome.text;
    // A byte order mark would otherwise become part of the first word, and no command would match
    // it.
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    auto words = split_repl_line(line);
    if (!words) {
      print_error(text("cli.repl.input.unclosed_quote_error"));
      last_result = 2;
      continue;
    }
    if (words->empty()) continue;
    // The test uses the split words, so quoting an option does not hide it. Recording comes before
    // running, so exit, quit and mistyped commands are kept too.
    if (!is_private_line(*words)) {
      history.add(config::trim_unicode_whitespace(line));
      save_history(history);
    }
    const std::string& first = (*words)[0];
    if (interactive && (first == "settings" ||
                        (words->size() >= 2 && first == "config" && (*words)[1] == "edit"))) {
      const int rows = output::terminal_size().rows;
      // The bottom row is erased between saving (ESC 7) and restoring (ESC 8) the cursor, so
      // output continues where it was. The literals are split because "\x1b7" would be read as a
      // single hex escape.
      if (auto ec = output::write_and_flush("\x1b"
                                            "7\x1b[0m\x1b[" +
                                            std::to_string(std::max(rows, 1)) +
                                            ";1H\x1b[2K\x1b"
                                            "8")) {
        print_error(ec.message());
        last_result = 1;
        continue;
      }
      status.dirty = true;
    }
    // last_result is left alone, so a piped script ending in exit returns the code of the command
    // before it.
    if (first == "exit" || first == "quit") break;
    if (first == "help") {
      std::optional<std::string> help;
      if (words->size() < 2) {
        help = print_help(std::nullopt);
      } else if ((*words)[1] == "settings") {
        help = text("cli.repl.grammar.settings_command_help_alternate");
      } else if (is_area((*words)[1])) {
        help = print_help((*words)[1]);
      } else {
        print_error(
            i18n::format_message("cli.repl.mod.unknown_command_area", {{"area", (*words)[1]}}));
        last_result = 2;
        continue;
      }
      output::print_line(*help);
      last_result = 0;
      continue;
    }
    if (first == "update") {
      last_result = commands::update_command(std::span(*words).subspan(1));
      continue;
    }
    if (first == "settings") {
      // Further words on the line are not passed on.
      last_result = dispatch_command(std::vector<std::string>{"settings"});
      continue;
    }
    // A single word leaves this empty and so matches a row whose sub is empty.
    const std::string sub = words->size() >= 2 ? (*words)[1] : std::string();
    const CommandRow* found = nullptr;
    for (const auto& row : command_table()) {
      if (row.area == first && row.sub == sub) {
        found = &row;
        break;
      }
    }
    if (found == nullptr) {
      print_error(
          i18n::format_message("cli.repl.mod.unknown_command", {{"area", first}, {"sub", sub}}));
      last_result = 2;
      continue;
    }
    std::vector<std::string> run = *words;
    if (run.size() >= 2 &&
        (found->takes_vault || (run.size() == 2 && first == "vault" && sub == "check"))) {
      // The vault goes right after the two command words: docs view 12 becomes docs view <vault>
      // 12. vault check gets it only when no path was typed. The length test keeps begin() + 2
      // inside the vector.
      run.insert(run.begin() + 2, vault_path);
    }
    // An earlier Ctrl+C must not stop this command, and the second store keeps one pressed during
    // it from reaching the next.
    output::interrupt_flag().store(false);
    const int code = dispatch_command(run);
    output::interrupt_flag().store(false);
    last_result = code;
    if (code != 0 && code != 7) print_warning(text("cli.repl.mod.command_failed_warning"));
    // These areas refresh the ids offered by completion whatever the exit code.
    if (first == "docs" || first == "source" || first == "process" || first == "jobs" ||
        first == "wiki") {
      refresh_completion_ids(vault_path, lists);
    }
  }
  save_history(history);
  if (interactive) {
    output::print_line(text("cli.repl.mod.goodbye_message"));
    return 0;
  }
  return last_result.value_or(0);
}

}  // namespace lorvex::cli::repl
