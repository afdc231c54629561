// Whether the configured chat window still holds a turn: the answer budget, the system prompt
// of the built-in prompt set with every part switched on (strict grounding, the web search note,
// the tool note), the skill header, the fixed turn overhead and room for retrieved passages.
// The built-in set is used on purpose, not the prompt file: the check must not change with a
// user's edits to that file.
#pragma once

#include <cstdint>
#include <expected>

#include "infra/config/config_error.h"
#include "infra/config/global_config.h"

namespace lorvex::prompts {

// The tokens a window needs besides the answer: the system prompt, the skill header and the
// fixed turn overhead of 321 tokens.
std::uint64_t chat_window_overhead();

// Fails, as the refusal of `chat.max_output_tokens` with the reason
// "common.config.chat_window_too_small", when `context_tokens` is below the answer budget plus
// the overhead, or leaves fewer than 200 tokens beyond them. Changes nothing.
std::expected<void, config::ConfigError> check_chat_window(const config::ChatConfig& chat);

}  // namespace lorvex::prompts
