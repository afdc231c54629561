// The maintenance commands of the open vault: releasing retained originals, pruning versions,
// compaction, the storage figure, and restoring a backup package into a new vault.
#pragma once

#include "gui/dispatcher.h"

namespace lorvex::gui {

void register_maintenance_commands(Dispatcher& dispatcher);

}  // namespace lorvex::gui
