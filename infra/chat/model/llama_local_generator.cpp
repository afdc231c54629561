// The llama.cpp adapter. It keeps no state of its own beyond the shared slot and the settings.
#include "infra/chat/model/llama_local_generator.h"

#include "infra/catalog/chat_models.h"
#include "infra/llama/local_chat.h"

namespace lorvex::chat {

// Translates between the round's generation types and those of the llama engine. The model id
// handed out by the registry call is what a round passes back to the tool-calling query and to the
// generation, which looks the spec up again by that id. The request is copied field by field, text
// pieces go straight on to the callbacks, and failures become a code with a retry flag.
std::expected<std::string, LocalEngineFailure> LlamaLocalGenerator::chat_model_registry() {
  auto spec = catalog::chat_model_registry();
  if (!spec) return std::unexpected(LocalEngineFailure{spec.error().code, spec.error().retryable});
  return (*spec)->model_id;
}

bool LlamaLocalGenerator::supports_tool_calling(std::string_view model_id) {
  return catalog::supports_tool_calling(model_id);
}

std::expected<LocalGenerationResult, LocalEngineFailure> LlamaLocalGenerator::run_local_generation(
    std::string_view model_id, const LocalGenerationRequest& request,
    const LocalTextCallback& content, const LocalTextCallback* reasoning) {
  auto spec = catalog::find_chat_model(model_id);
  if (!spec) return std::unexpected(LocalEngineFailure{spec.error().code, spec.error().retryable});
  llama::LocalChatRequest chat;
  chat.messages = request.messages;
  // The engine only reads the flag; it is shared without ownership (the round outlives the call).
  chat.cancel = request.cancel != nullptr ? std::shared_ptr<std::atomic<bool>>(
                                                std::shared_ptr<std::atomic<bool>>(),
                                                const_cast<std::atomic<bool>*>(request.cancel))
                                          : std::make_shared<std::atomic<bool>>(false);
  chat.context_limit = request.context_tokens;
  chat.max_output = request.max_output_tokens;
  chat.temperature = request.temperature;
  chat.thinking = request.thinking;
  const llama::TextSink text = [&content](std::string_view piece) { content(piece); };
  // The thinking flag and the callback arrive separately, so a request with thinking set but no
  // callback drops its reasoning pieces here instead of calling through null.
  const llama::TextSink thinking = [reasoning](std::string_view piece) {
    if (reasoning != nullptr) (*reasoning)(piece);
  };
  auto outcome = llama::run_local_chat(*slot_, **spec, settings_, chat, text,
                                       request.thinking ? &thinking : nullptr);
  if (!outcome) {
    return std::unexpected(LocalEngineFailure{outcome.error().code, outcome.error().engine_fault});
  }
  LocalGenerationResult result;
  result.prompt_tokens = outcome->prompt_tokens;
  result.completion_tokens = outcome->completion_tokens;
  // A cancelled generation that reaches this point is a result, not a failure, so the token counts
  // set above still get to the caller.
  switch (outcome->finish) {
    case llama::LocalChatFinish::stop:
      result.stop = LocalStopReason::stop;
      break;
    case llama::LocalChatFinish::length:
      result.stop = LocalStopReason::length;
      break;
    case llama::LocalChatFinish::cancelled:
      result.stop = LocalStopReason::cancelled;
      break;
  }
  return result;
}

}  // namespace lorvex::chat
