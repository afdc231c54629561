// The command dispatcher: the one entrance from the page to the back end.
//
// A call names a command and carries one JSON argument object and a reply handle. The shell
// first checks the call against the permission rule (only the program's own page in the window
// "main" may call, and only the 333 commands and the shell's twelve window and event
// operations); `invoke_handler` then matches the name against the command table and either runs
// the body on the calling thread (the 27 synchronous commands) or moves the call into a task on
// the task pool (all others) and returns at once. Every call gets exactly one reply: the body's
// JSON result, its `CommandError`, or a shell text (unknown name, unreadable arguments).
//
// Every one of the 333 names has a handler from the start: `install` takes the ones the table's
// rows name (gui/commands/register_commands.h), and a row whose handler is `not_built` answers
// the one COMMAND_NOT_BUILT record (after its required arguments were checked). Before a built
// body runs its arguments are decoded into its struct and checked (gui/command_handler.h). A body
// that throws is a worker failure: the call is rejected with the record its handler names
// (IPC_WORKER_FAILED and the command's own message key, or IO_ERROR), and other calls are
// untouched.
//
// The dispatcher takes no lock while a body runs and never touches the vault access gate; bodies
// that use the vault take the gate themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_args.h"
#include "gui/command_table.h"
#include "gui/shell_host.h"
#include "gui/task_pool.h"

namespace lorvex::gui {

// One call of the page (gui/invocation.h: it holds the JSON arguments).
struct Invocation;

// What a body sees besides its arguments.
struct CommandContext {
  const AppState& state;
  ShellHost& shell;
};

struct CommandHandler;

// A hand-written body reading the raw arguments (see `Dispatcher::override_command`).
using CommandBody = std::function<CommandResult(CommandContext&, const CommandArgs&)>;
// The record a call answers when its body ends abnormally (throws).
using WorkerFailure = std::function<CommandError()>;

// "Command {} not allowed by ACL" / "Command {} not found".
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

class Dispatcher {
 public:
  Dispatcher(AppState state, std::shared_ptr<ShellHost> shell,
             std::shared_ptr<TaskPool> pool = std::make_shared<TaskPool>());
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs the handlers of the table's rows: one per row, in the table's order. A handler
  // written for another command, or a row that names a handler and gets none (or the other way
  // round), ends the program. Call before the first invocation; installing is not synchronised
  // with calls.
  void install(std::span<const CommandHandler* const> handlers);
  // Puts a hand-written body in the place of a command's handler; it reads the raw arguments
  // (after the required-key check). For tests that stand in for a family not built yet. Call
  // before the first invocation of that command.
  void override_command(std::string_view name, CommandBody body, WorkerFailure on_failure);
  // True when the command has a body: a built handler or an override.
  bool is_built(std::string_view name) const;

  // The handler: false (and the call untouched) for a name outside the table.
  bool invoke_handler(Invocation& invocation);
  // The shell's path: the permission check, then the handler; answers every call.
  void invoke_from_page(Invocation invocation);

  // Waits until every task started so far has replied (shutdown and tests).
  void wait_idle();

  const AppState& state() const { return state_; }
  ShellHost& shell() { return *shell_; }

 private:
  struct Entry {
    const CommandSpec* spec = nullptr;
    const CommandHandler* handler = nullptr;
    CommandBody body;  // an override, used instead of the handler
    WorkerFailure on_failure;
  };
  const Entry* entry_for(const CommandSpec* spec) const;
  void run(const Entry& entry, Invocation& invocation);
  CommandError failure_record(const Entry& entry) const;

  AppState state_;
  std::shared_ptr<ShellHost> shell_;
  std::shared_ptr<TaskPool> pool_;
  std::vector<Entry> entries_;  // parallel to command_table()
};

}  // namespace lorvex::gui
