// The shell commands: pick_path, pick_paths, reveal_path, open_external_url, app_exit.
#pragma once

#include "gui/dispatcher.h"

namespace lorvex::gui {

void register_shell_commands(Dispatcher& dispatcher);

}  // namespace lorvex::gui
