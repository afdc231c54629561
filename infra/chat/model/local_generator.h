// What a model round needs of the local llama.cpp engine: the local chat model in force, whether
// it writes tool calls (then they are read from its text), and one streamed generation with a
// cancel flag. `LlamaLocalGenerator` (llama_local_generator.h) is the local llama.cpp engine behind
// it; tests of the round script it.
//
// `run_local_generation` calls its callbacks on the calling thread, one chunk at a time in the
// order the engine produces them, and returns when the generation has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/messages.h"

namespace lorvex::chat {

struct LocalGenerationRequest {
  std::vector<ChatMessage> messages;
  const std::atomic<bool>* cancel = nullptr;  // may be null: never cancelled
  std::uint64_t context_tokens = 0;           // 0: 8,192
  std::uint64_t max_output_tokens = 1024;
  float temperature = 0.7f;
  bool thinking = false;  // reasoning chunks go to the reasoning callback
};

enum class LocalStopReason : std::uint8_t { stop, length, cancelled };

struct LocalGenerationResult {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  LocalStopReason stop = LocalStopReason::stop;
};

// A failure of the model resolution or of the engine: a chat error code (for example
// "CHAT_LOCAL_MODEL_NOT_READY", "CHAT_LOCAL_ENGINE_FAILED") and whether a retry may help.
struct LocalEngineFailure {
  std::string code;
  bool retryable = false;
};

using LocalTextCallback = std::function<void(std::string_view)>;

class LocalGenerator {
 public:
  virtual ~LocalGenerator() = default;
  // The id of the local chat model in force.
  virtual std::expected<std::string, LocalEngineFailure> chat_model_registry() = 0;
  virtual bool supports_tool_calling(std::string_view model_id) = 0;
  virtual std::expected<LocalGenerationResult, LocalEngineFailure> run_local_generation(
      std::string_view model_id, const LocalGenerationRequest& request,
      const LocalTextCallback& content, const LocalTextCallback* reasoning) = 0;
};

}  // namespace lorvex::chat
