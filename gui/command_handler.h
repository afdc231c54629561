// The handler a row of the command table names (gui/command_list.def): a family's body bound to
// its argument struct, defined next to the body and handed to the dispatcher by the table.
//
//   namespace {
//   CommandResult docs_versions(CommandContext& ctx, const args::docs_versions& args) { ... }
//   }
//   const CommandHandler docs_versions_handler = command_handler<docs_versions>();
//
// `command_handler` makes the handler that decodes the call's argument object into the struct
// (types first, then the row's rules; gui/command_args.h) and, when that passed, runs the body
// with it. Its arguments name the record a body that ends abnormally answers: IPC_WORKER_FAILED
// with that message key (and that next-step key, "Retry this operation" when none is given), or
// IO_ERROR when no message key is given.
//
// This header declares `<handler>_handler` for every row (the families define them; a row whose
// handler no family defines fails to link) and `not_built_handler`, the one of the rows whose
// family this build does not have. It needs only the JSON declarations; the argument structs
// are in gui/command_arguments.h.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "gui/command_args.h"
#include "gui/command_table.h"

namespace lorvex::gui {

struct CommandContext;

struct CommandHandler {
  using Run = CommandResult (*)(CommandContext& ctx, const nlohmann::json& arguments,
                                const CommandSpec& spec);
  std::string_view command;  // the command whose argument struct `run` decodes
  Run run = nullptr;         // null: the command is not built
  // The message key of IPC_WORKER_FAILED when the body ends abnormally; empty: IO_ERROR.
  std::string_view worker_failure_key;
  // Its next-step key; empty: the generic retry hint.
  std::string_view worker_failure_next_key;
};

#define LORVEX_COMMAND(name, family, run, handler, ...) \
  extern const CommandHandler handler##_handler;
#include "gui/command_list.def"
// Declared whether or not a row still names it (every row may have its body).
extern const CommandHandler not_built_handler;

// Decodes `arguments` into `out` by the rows' keys and rules; the rejection when that failed.
template <class Args>
std::optional<Rejection> decode_arguments(const CommandSpec& spec, const nlohmann::json& arguments,
                                          Args& out) {
  ArgDecoder decoder(spec, arguments);
  visit_fields(out, [&](auto& field) { decoder.read(field); });
  if (!decoder.failed()) {
    decoder.start_rules();
    visit_fields(out, [&](auto& field) { decoder.apply_rules(field); });
  }
  return decoder.take_error();
}

namespace detail {
template <class Body>
struct BodyArguments;
template <class Args>
struct BodyArguments<CommandResult (*)(CommandContext&, const Args&)> {
  using type = Args;
};
}  // namespace detail

template <auto Body>
CommandResult run_command_body(CommandContext& ctx, const nlohmann::json& arguments,
                               const CommandSpec& spec) {
  typename detail::BodyArguments<decltype(Body)>::type args;
  if (auto rejected = decode_arguments(spec, arguments, args)) {
    return std::unexpected(std::move(*rejected));
  }
  return Body(ctx, args);
}

template <auto Body>
constexpr CommandHandler command_handler(std::string_view worker_failure_key = {},
                                         std::string_view worker_failure_next_key = {}) {
  using Args = typename detail::BodyArguments<decltype(Body)>::type;
  return CommandHandler{Args::command, &run_command_body<Body>, worker_failure_key,
                        worker_failure_next_key};
}

}  // namespace lorvex::gui
