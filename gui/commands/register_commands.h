// The handlers of every command, in the order of the command table: the ones the rows of
// gui/command_list.def name, `not_built_handler` for the rest.
#pragma once

#include <span>

#include "gui/dispatcher.h"

namespace lorvex::gui {

std::span<const CommandHandler* const> command_handlers();

// Installs them in the dispatcher.
void register_all_commands(Dispatcher& dispatcher);

// The speech family's part of provider activation (speech_commands.cpp): choosing a speech
// provider applies it as the speech model, releasing one unloads the local recogniser.
void install_speech_hand_over();

}  // namespace lorvex::gui
