// The command families of this build: see register_commands.h. A family adds its registration
// call here.
#include "gui/commands/register_commands.h"

#include "gui/chat/commands/chat_turn_commands.h"
#include "gui/chat/commands/model_provider_commands.h"
#include "gui/chat/commands/retrieval_status_commands.h"
#include "gui/chat/commands/session_commands.h"
#include "gui/commands/docs_commands.h"
#include "gui/commands/docs_import.h"
#include "gui/commands/maintenance_commands.h"
#include "gui/commands/original_commands.h"
#include "gui/commands/settings_commands.h"
#include "gui/commands/shell_commands.h"
#include "gui/commands/vault_commands.h"

namespace lorvex::gui {

void register_all_commands(Dispatcher& dispatcher) {
  register_shell_commands(dispatcher);
  register_vault_commands(dispatcher);
  register_maintenance_commands(dispatcher);
  register_docs_commands(dispatcher);
  register_docs_edit_commands(dispatcher);
  register_category_commands(dispatcher);
  register_cover_commands(dispatcher);
  register_docs_import_commands(dispatcher);
  register_settings_commands(dispatcher);
  register_chat_commands(dispatcher);
  register_chat_turn_commands(dispatcher);
  register_model_provider_commands(dispatcher);
  register_retrieval_status_commands(dispatcher);
  register_original_commands(dispatcher);
}

}  // namespace lorvex::gui
