// The local engine's prompt format and the pure rules around generation: a conversation rendered
// as ChatML with the thinking switch, and the loop detector of the thinking phase.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/chat/messages.h"
#include "infra/config/global_config.h"
#include "infra/prompts/thinking_effort.h"

namespace lorvex::llama {

// Every message as "<|im_start|>role\n" + content (trimmed, "<|" written "< |") + "<|im_end|>\n",
// then "<|im_start|>assistant\n" and "<think>\n" when thinking, else the empty thinking block
// "<think>\n\n</think>\n\n". Images, tool calls and tool call ids are not rendered.
std::string build_chatml_prompt(std::span<const chat::ChatMessage> messages, bool thinking);

// Whether the end of the generated tokens repeats itself: the last k tokens equal the k before
// them (k from min(n/2, 64) down to 12), or the last k equal each of the two runs before them
// (k from min(n/3, 11) down to 6). Never with fewer than 18 tokens.
bool is_repeating_tail(std::span<const std::int32_t> tokens);

// The level to use among those a model offers (in the model's order) for a requested level: the
// rule every model request follows, under the name the thinking-levels command uses.
inline constexpr auto& pick_thinking_level = prompts::effective_thinking_effort;

}  // namespace lorvex::llama
