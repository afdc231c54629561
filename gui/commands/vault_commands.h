// The vault lifecycle commands (vault_init, vault_open, vault_close, vault_check,
// vault_get_status).
#pragma once

#include "gui/dispatcher.h"

namespace lorvex::gui {

void register_vault_commands(Dispatcher& dispatcher);

}  // namespace lorvex::gui
