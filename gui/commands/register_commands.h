// The handlers of every command, in the order of the command table: the ones the rows of
// gui/command_list.def name, `not_built_handler` for the rest.
#pragma once

#include <span>

#include "gui/dispatcher.h"

namespace lorvex::gui {

std::span<const CommandHandler* const> command_handlers();

// Installs them in the dispatcher.
void register_all_commands(Dispatcher& dispatcher);

}  // namespace lorvex::gui
