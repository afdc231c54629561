// The window's commands on turn checkpoints: `chat_turn_list` reports the live checkpoints and,
// once, the interrupted ones (deleting those it reported), and `chat_turn_resume` puts the turn of
// a checkpoint back on the chat scheduler, optionally with a deck-template choice.
#pragma once

#include "gui/dispatcher.h"

namespace lorvex::gui {

void register_turn_checkpoint_commands(Dispatcher& dispatcher);

}  // namespace lorvex::gui
