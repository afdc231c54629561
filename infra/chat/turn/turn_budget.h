// The fixed figures of a turn of a session, as the turn works them out, for those who size a turn
// without running one (the context preview), and forced compaction, which folds a session's
// history into its summary at once with those figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "infra/chat/model/chat_error.h"

namespace lorvex::prompts {
struct AppPrompts;
}  // namespace lorvex::prompts

namespace lorvex::chat_turn {

struct ChatServiceContext;  // chat_service_context.h

// The model's window, the tokens kept for the answer, the history limit in turns (0: no history),
// the estimated tokens of the system prompt and of the tool definitions a turn would offer, and
// the prompt set. Errors: the session's (CHAT_SESSION_NOT_FOUND) and the provider's storage
// codes, PROMPT_CONFIG_ERROR, and CHAT_LOCAL_MODEL_NOT_READY when no remote provider is active,
// the local model is not ready and `require_local_model` is set; unset, the local window on the
// CPU without tools is given instead.
struct ChatTurnBudget {
  std::uint64_t context_window = 0;
  std::uint64_t reserved_output_tokens = 0;
  std::uint64_t history_limit = 0;
  std::uint64_t system_prompt_tokens = 0;
  std::uint64_t tool_definition_tokens = 0;
  std::shared_ptr<const prompts::AppPrompts> prompts;
};
std::expected<ChatTurnBudget, chat::ChatError> chat_turn_budget(ChatServiceContext& context,
                                                                std::string_view session_id,
                                                                bool require_local_model);

// Folds everything before the session's last user message into the stored summary at once (the
// session compaction command). None: nothing to compact (no history kept, or no user message after
// the first); else the new covered ordinal. CHAT_COMPACTION_FAILED (retryable) when no summary
// could be made; not retryable when another writer changed the summary meanwhile, which is kept.
std::expected<std::optional<std::int64_t>, chat::ChatError> force_compact_session(
    ChatServiceContext& context, std::string_view session_id, const std::atomic<bool>* cancel);

}  // namespace lorvex::chat_turn
