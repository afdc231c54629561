// The local llama.cpp engine as a model round uses it: the catalogue's local chat model in force,
// its tool-calling support, and one generation through the process's engine slot (which loads
// the model on first use, on the configured GPU or the CPU, and runs one generation at a time).
#pragma once

#include <memory>

#include "infra/chat/model/local_generator.h"
#include "infra/llama/local_engine.h"

namespace lorvex::chat {

class LlamaLocalGenerator final : public LocalGenerator {
 public:
  LlamaLocalGenerator(std::shared_ptr<llama::LocalEngineSlot> slot,
                      llama::LocalEngineSettings settings)
      : slot_(std::move(slot)), settings_(std::move(settings)) {}

  // The active chat model's id (the selected one, else the catalogue's default).
  std::expected<std::string, LocalEngineFailure> chat_model_registry() override;
  // "qwen3.5-4b-gguf" and the ids of LORVEX_CHAT_TOOL_CALLING_MODELS.
  bool supports_tool_calling(std::string_view model_id) override;
  // Generates through the slot; an engine fault (after which the slot moves the model off its
  // GPU) is retryable, a model that is not ready or a prompt that does not fit is not.
  std::expected<LocalGenerationResult, LocalEngineFailure> run_local_generation(
      std::string_view model_id, const LocalGenerationRequest& request,
      const LocalTextCallback& content, const LocalTextCallback* reasoning) override;

 private:
  std::shared_ptr<llama::LocalEngineSlot> slot_;
  llama::LocalEngineSettings settings_;
};

}  // namespace lorvex::chat
