// The command dispatcher: see dispatcher.h.
#include "gui/dispatcher.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "gui/command_handler.h"
#include "gui/command_permissions.h"
#include "gui/invocation.h"

namespace lorvex::gui {
namespace {

// The required keys of a command that are missing, checked in declaration order: the first one
// rejects the call. (Types and rules are checked when a built command's struct is decoded.)
std::optional<Rejection> check_required(const CommandSpec& spec, const nlohmann::json& args) {
  CommandArgs reader(spec.name, args);
  for (const ArgSpec& a : spec.args()) {
    if (a.optional) continue;
    // Only the error is used; the value is looked up again when the body reads its arguments. With
    // required keys "a" and "b" both missing, the call is rejected for "a" alone.
    if (auto v = reader.value(a.key); !v) return std::move(v.error());
  }
  return std::nullopt;
}

void reply_with(Reply& reply, CommandResult result) {
  if (result) {
    reply.resolve(std::move(*result));
  } else {
    reply.reject(result.error().to_json());
  }
}

}  // namespace

// Each row starts with this handler, so `entry.handler` is never null and the code below needs to
// test only `handler->run`.
const CommandHandler not_built_handler{};

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

Dispatcher::Dispatcher(AppState state, std::shared_ptr<ShellHost> shell,
                       std::shared_ptr<TaskPool> pool)
    : state_(std::move(state)), shell_(std::move(shell)), pool_(std::move(pool)) {
  const auto table = command_table();
  entries_.reserve(table.size());
  // Entries are pushed in table order and each keeps a pointer into the table. Index i must mean
  // the same row in both, since `entry_for` and `override_command` compute positions from spec
  // addresses.
  for (const CommandSpec& spec : table) {
    Entry e;
    e.spec = &spec;
    e.handler = &not_built_handler;
    entries_.push_back(std::move(e));
  }
}

// Queued tasks hold `this` and a pointer into `entries_`, so they must finish before the members
// are destroyed.
Dispatcher::~Dispatcher() { wait_idle(); }

namespace {

[[noreturn]] void table_mismatch(std::string_view what, std::string_view name) {
  // The views need not end in a null byte, so their lengths are passed along with the pointers.
  std::fprintf(stderr, "Lorvex: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

void Dispatcher::install(std::span<const CommandHandler* const> handlers) {
  if (handlers.size() != entries_.size()) table_mismatch("handler table of the wrong size", "");
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const CommandSpec& spec = *entries_[i].spec;
    const CommandHandler* h = handlers[i];
    // The two sides must agree: a built row needs a body, and an unbuilt row needs a handler
    // without one. A null pointer is refused even for an unbuilt row.
    if (h == nullptr || (h->run != nullptr) != spec.built()) {
      table_mismatch("the row and the handler disagree on whether it is built:", spec.name);
    }
    // Catches handlers listed in the wrong order: with two built rows swapped, the sizes and built
    // flags still match, and only the names differ.
    if (h->run != nullptr && h->command != spec.name) {
      table_mismatch("a handler written for another command is named by", spec.name);
    }
    entries_[i].handler = h;
  }
}

void Dispatcher::override_command(std::string_view name, CommandBody body,
                                  WorkerFailure on_failure) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) table_mismatch("no command in the command table named", name);
  // The distance from the table's first row is the entry's index: the spec of the third row gives
  // 2.
  Entry& e = entries_[static_cast<std::size_t>(spec - command_table().data())];
  e.body = std::move(body);
  e.on_failure = std::move(on_failure);
}

bool Dispatcher::is_built(std::string_view name) const {
  const Entry* e = entry_for(find_command(name));
  return e != nullptr && (e->body || e->handler->run != nullptr);
}

CommandError Dispatcher::failure_record(const Entry& entry) const {
  // An override wins here just as it does in `run`. Its `on_failure` must be callable, because
  // this runs outside the try block that guards the body.
  if (entry.body) return entry.on_failure();
  if (entry.handler->run == nullptr) return command_not_built_error(entry.spec->name);
  // The record narrows by what the handler names: no key gives the IO record, one key the worker
  // record with that key, two keys the worker record with both.
  if (entry.handler->worker_failure_key.empty()) return io_error_record();
  if (entry.handler->worker_failure_next_key.empty()) {
    return worker_failed_error(entry.handler->worker_failure_key);
  }
  return worker_failed_error(entry.handler->worker_failure_key,
                             entry.handler->worker_failure_next_key);
}

const Dispatcher::Entry* Dispatcher::entry_for(const CommandSpec* spec) const {
  if (spec == nullptr) return nullptr;
  return &entries_[static_cast<std::size_t>(spec - command_table().data())];
}

void Dispatcher::run(const Entry& entry, Invocation& invocation) {
  // Null, an array or a plain value becomes {}, so the call is then answered by the required-key
  // check instead of failing inside the body.
  if (!invocation.arguments.is_object()) invocation.arguments = nlohmann::json::object();
  if (auto missing = check_required(*entry.spec, invocation.arguments)) {
    invocation.reply->reject(missing->to_json());
    return;
  }
  // Stays empty if the body throws, which is how the code after the try block tells a failed
  // worker from a body that returned an error.
  std::optional<CommandResult> result;
  try {
    CommandContext context{state_, *shell_};
    if (entry.body) {
      result.emplace(entry.body(context, CommandArgs(entry.spec->name, invocation.arguments)));
    } else if (entry.handler->run != nullptr) {
      result.emplace(entry.handler->run(context, invocation.arguments, *entry.spec));
    } else {
      result.emplace(std::unexpected(command_not_built_error(entry.spec->name)));
    }
  } catch (...) {
    // The body ended abnormally; its guards have been released by unwinding.
  }
  if (!result) result.emplace(std::unexpected(failure_record(entry)));
  try {
    reply_with(*invocation.reply, std::move(*result));
  } catch (const std::exception& e) {
    // A result that cannot be serialised rejects with the serialiser's text.
    invocation.reply->reject(nlohmann::json(std::string(e.what())));
  }
}

bool Dispatcher::invoke_handler(Invocation& invocation) {
  const Entry* entry = entry_for(find_command(invocation.command));
  if (entry == nullptr) return false;
  // Synchronous commands have replied by the time this returns; for the others, true means only
  // that the task was submitted.
  if (entry->spec->sync) {
    run(*entry, invocation);
    return true;
  }
  // The call is moved into the task, so the caller's invocation must not be used afterwards. The
  // entry pointer stays valid because `entries_` does not change size after construction.
  pool_->submit([this, entry, call = std::move(invocation)]() mutable { run(*entry, call); });
  return true;
}

void Dispatcher::invoke_from_page(Invocation invocation) {
  // Permission comes before the lookup, so a name refused here gets the not-allowed text whether
  // or not the table has it.
  if (!command_permitted(invocation.command, invocation.window_label, invocation.local_page)) {
    invocation.reply->reject(nlohmann::json(not_allowed_text(invocation.command)));
    return;
  }
  // Reply and name are copied first because `invoke_handler` may move the invocation into a task.
  auto reply = invocation.reply;
  const std::string name = invocation.command;
  if (!invoke_handler(invocation)) reply->reject(nlohmann::json(not_found_text(name)));
}

void Dispatcher::wait_idle() { pool_->wait_idle(); }

}  // namespace lorvex::gui
