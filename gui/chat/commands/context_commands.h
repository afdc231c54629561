// Compacting a chat session's history on request, and the preview of how full the model's
// context window would be if a draft were sent now.
//
// Both take their figures from the turn's own budget step (`chat_turn::chat_turn_budget`) and the
// compaction is the turn's forced compaction, so the preview, the compaction and a real turn
// agree on the window, the fixed costs and which messages can be folded.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "gui/app_state.h"
#include "gui/chat/chat_services.h"
#include "gui/command_error.h"

namespace lorvex::gui {

// The open vault must exist (VAULT_NOT_OPEN), then the chat services bundle of the runtime
// (none: IO_ERROR).
std::expected<std::shared_ptr<const ChatServices>, CommandError> require_chat_services(
    const AppState& state);

// (used × 100 + window / 2) / window, at most 100; a window of 0 counts as 1.
std::uint64_t context_percent(std::uint64_t used, std::uint64_t window);

}  // namespace lorvex::gui
