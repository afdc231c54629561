// The chat window check; see chat_window.h.
#include "infra/prompts/chat_window.h"

#include "core/rag/budget.h"
#include "core/rag/prompt.h"
#include "infra/prompts/app_prompts.h"

namespace lorvex::prompts {
namespace {

constexpr std::uint64_t kTurnOverheadTokens = 321;
constexpr std::uint64_t kPassageRoomTokens = 200;

}  // namespace

std::uint64_t chat_window_overhead() {
  const AppPrompts prompts = builtin_prompts();
  const std::string system =
      rag::build_system_prompt(prompts.chat, prompts.knowledge, std::nullopt, true, true, true);
  // The prompt and the header are estimated separately and then added to the fixed part.
  return rag::estimate_tokens(system) +
         rag::estimate_tokens(prompts.chat.skill_instruction_header) + kTurnOverheadTokens;
}

std::expected<void, config::ConfigError> check_chat_window(const config::ChatConfig& chat) {
  const std::uint64_t overhead = chat_window_overhead();
  // The tests below depend on their order: the first keeps the sum from wrapping, the second keeps
  // the subtraction from going below zero. With an overhead of 1000 and an answer of 4096 the sum
  // is 5096, so a window of 5296 passes and 5295 fails.
  const std::uint64_t answer = chat.max_output_tokens;
  // Overflow-safe: a needed size past the largest count can never fit.
  const bool fits = answer <= UINT64_MAX - overhead && chat.context_tokens >= answer + overhead &&
                    chat.context_tokens - (answer + overhead) >= kPassageRoomTokens;
  if (fits) return {};
  return std::unexpected(
      config::invalid_value_error("chat.max_output_tokens", "common.config.chat_window_too_small"));
}

}  // namespace lorvex::prompts
