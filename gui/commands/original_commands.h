// The original-file commands: chat_file_original_bytes, document_original_bytes and
// document_original_info. See original_commands.cpp.
#pragma once

#include "gui/dispatcher.h"

namespace lorvex::gui {

void register_original_commands(Dispatcher& dispatcher);

}  // namespace lorvex::gui
