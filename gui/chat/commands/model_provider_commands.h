// The model commands the chat page reads: the stored providers and the switch of the active one
// (`model_list_providers`, `model_activate_provider`), where attached images go
// (`chat_vision_route`), and what the decision engine settings can use on this machine
// (`decision_get_status`).
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/providers/provider_record.h"

namespace lorvex::gui {

// The 23-key provider record of the page (never the key).
nlohmann::json provider_record_json(const providers::ProviderRecord& record);

}  // namespace lorvex::gui
