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
// Every one of the 333 names has a body from the start: families register theirs, and a name
// that no family has registered answers the one COMMAND_NOT_BUILT record (after its required
// arguments were checked). A body that throws is a worker failure: the call is rejected with the
// record its registration names (IPC_WORKER_FAILED and the command's own message key), and other
// calls are untouched.
//
// The dispatcher takes no lock while a body runs and never touches the vault access gate; bodies
// that use the vault take the gate themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_args.h"
#include "gui/command_table.h"
#include "gui/shell_host.h"
#include "gui/task_pool.h"

namespace lorvex::gui {

// Resolves or rejects the page's pending call; exactly one of the two is called, once, on any
// thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(nlohmann::json value) = 0;
};

struct Invocation {
  std::string command;
  nlohmann::json arguments;  // the argument object (anything else reads as no arguments)
  std::shared_ptr<Reply> reply;
  std::string window_label = "main";
  bool local_page = true;  // the call comes from the program's own page
};

// What a body sees besides its arguments.
struct CommandContext {
  const AppState& state;
  ShellHost& shell;
};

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

  // Installs the body of a command of the table (replacing the "not built" one). Call before
  // the first invocation; registration is not synchronised with calls.
  void register_command(std::string_view name, CommandBody body, WorkerFailure on_failure);
  // True when a family registered the name.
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
    CommandBody body;
    WorkerFailure on_failure;
    bool built = false;
  };
  const Entry* entry_for(const CommandSpec* spec) const;
  void run(const Entry& entry, Invocation& invocation);

  AppState state_;
  std::shared_ptr<ShellHost> shell_;
  std::shared_ptr<TaskPool> pool_;
  std::vector<Entry> entries_;  // parallel to command_table()
};

}  // namespace lorvex::gui
