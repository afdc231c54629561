// Local generation: a chat request answered by the local llama.cpp engine. The conversation is
// rendered as ChatML, checked against the context window, fed to the engine in chunks of 512
// tokens, and answered token by token with the sampler, streamed in two channels: the model's
// thinking (between the thinking tags) and the answer. Runaway thinking is cut by a budget and a
// loop detector; a character split over several tokens is held back and sent whole.
//
// Locks and threads: `run_local_chat` holds the slot lock for the whole call, so local
// generations run one at a time and `unload_local_chat_engine` waits for a running one; the
// callbacks run on the calling thread with the lock held and must not call back into the engine.
// The cancel flag is read before each prefill chunk and before each drawn token.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/chat/messages.h"
#include "infra/llama/local_engine.h"

namespace lorvex::llama {

struct LocalChatRequest {
  std::vector<chat::ChatMessage> messages;
  std::shared_ptr<std::atomic<bool>> cancel;  // may be null: never cancelled
  std::uint64_t context_limit = 0;            // 0 means 8192
  std::uint64_t max_output = 1024;
  float temperature = 0.7f;
  bool thinking = false;
};

enum class LocalChatFinish : std::uint8_t { stop, length, cancelled };

struct LocalChatOutcome {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  LocalChatFinish finish = LocalChatFinish::stop;
  bool operator==(const LocalChatOutcome&) const = default;
};

using TextSink = std::function<void(std::string_view piece)>;

// Locks the slot, obtains the engine and generates. After a failure that follows obtaining the
// engine (except a prompt that does not fit) the engine's GPU is remembered as failed and the
// slot emptied.
std::expected<LocalChatOutcome, LocalEngineError> run_local_chat(
    LocalEngineSlot& slot, const catalog::ChatModelSpec& model, const LocalEngineSettings& settings,
    const LocalChatRequest& request, const TextSink& text, const TextSink* thinking);

// The generation on an engine already obtained (the steps after the slot lock).
std::expected<LocalChatOutcome, LocalEngineError> generate_local_chat(
    ModelSession& model, const LocalChatRequest& request, const TextSink& text,
    const TextSink* thinking);

// The token of "</think>" when the vocabulary has exactly one for it.
std::optional<std::int32_t> find_think_end_token(ModelSession& model);

// The text of a run of tokens (control tokens render as nothing, invalid UTF-8 as U+FFFD).
std::expected<std::string, LocalEngineError> tokens_to_text(ModelSession& model,
                                                            std::span<const std::int32_t> tokens);

// Empties the slot, waiting for a running generation to end.
void unload_local_chat_engine(LocalEngineSlot& slot);

// The limits of one generation: window C, new tokens N, token limit L (N, at least 1) and the
// thinking budget B (L / 2, within 32 and 768); nothing when the prompt does not fit.
struct GenerationLimits {
  std::uint64_t window = 0;
  std::uint64_t token_limit = 0;
  std::uint64_t thinking_budget = 0;
};
std::optional<GenerationLimits> generation_limits(std::uint64_t model_context,
                                                  std::uint64_t context_limit,
                                                  std::uint64_t max_output,
                                                  std::uint64_t prompt_tokens);

}  // namespace lorvex::llama
