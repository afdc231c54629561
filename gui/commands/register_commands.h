// Installs the bodies of every command family this build has. Names of families not built yet
// keep the dispatcher's COMMAND_NOT_BUILT body.
#pragma once

#include "gui/dispatcher.h"

namespace lorvex::gui {

void register_all_commands(Dispatcher& dispatcher);

}  // namespace lorvex::gui
