// The command families of this build: see register_commands.h. A family adds its registration
// call here.
#include "gui/commands/register_commands.h"

#include "gui/commands/shell_commands.h"
#include "gui/commands/vault_commands.h"

namespace lorvex::gui {

void register_all_commands(Dispatcher& dispatcher) {
  register_shell_commands(dispatcher);
  register_vault_commands(dispatcher);
}

}  // namespace lorvex::gui
