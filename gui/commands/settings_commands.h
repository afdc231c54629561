// The interface-settings commands the page starts with: i18n_get and i18n_set (the display
// language and the whole gui catalogue of it), theme_set (the interface theme kept in the
// configuration) and settings_get (the general settings record).
#pragma once

#include "gui/dispatcher.h"

namespace lorvex::gui {

void register_settings_commands(Dispatcher& dispatcher);

}  // namespace lorvex::gui
