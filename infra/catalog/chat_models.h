// The chat model registry: the `chatModels` section and the chat roles of the model catalogue as
// a validated, immutable registry of downloadable local chat models; the active chat model of
// this process; tool-calling support and the manifest digest a chat model download must match.
//
// Locks: the active chat model id slot is always taken before the registry slot, never the other
// way round; the selection loads the registry before it takes the active id slot.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/catalog/engine_error.h"

namespace lorvex::catalog {

struct ChatModelSpec {
  std::string model_id;
  std::string label;
  std::string revision;
  std::string base_url;
  std::string manifest_sha256;  // expected SHA-256 of the pack's manifest.json
  std::string format;           // "gguf" for llama.cpp weights; empty counts as "onnx"
  std::string quantization;
  std::string model_file;  // the weights file in the pack
  std::uint64_t estimated_bytes = 0;
};

using ChatModelSpecHandle = std::shared_ptr<const ChatModelSpec>;

struct ChatModelRegistry {
  std::vector<ChatModelSpecHandle> chat_models;  // every entry, catalogue order
  std::string default_chat_model_id;             // `chatLlama`, else `chatOrt`
};

using ChatRegistryHandle = std::shared_ptr<const ChatModelRegistry>;

// Builds a registry from a model catalogue text (no slot involved).
std::expected<ChatRegistryHandle, EngineError> build_chat_model_registry(
    std::string_view catalog_text);

// The registry of the current model catalogue text, built once per generation.
std::expected<ChatRegistryHandle, EngineError> load_chat_model_registry();

// The entry with exactly that id; CHAT_MODEL_UNKNOWN when there is none.
std::expected<ChatModelSpecHandle, EngineError> find_chat_model(std::string_view id);

// The active chat model: the selected id when a selection was made, else the registry's default;
// CHAT_MODEL_UNKNOWN when that id is not (or no longer) in the registry.
std::expected<ChatModelSpecHandle, EngineError> chat_model_registry();

// The local engine's selection: the "gguf" entry with that id (the default chat model for an
// empty id), recorded as the active chat model id. CHAT_MODEL_UNKNOWN (and the active id left as
// it was) when no "gguf" entry has the id.
std::expected<ChatModelSpecHandle, EngineError> chat_model_spec(std::string_view id);

// The catalogue's default local chat model id (the `chatLlama` role, else `chatOrt`).
std::expected<std::string, EngineError> default_chat_model_id();

// "qwen3.5-4b-gguf", or an id listed (comma-separated, pieces trimmed, case kept) in
// LORVEX_CHAT_TOOL_CALLING_MODELS.
bool supports_tool_calling(std::string_view id);

// The digest override of the entry's format (LORVEX_CHAT_MODEL_MANIFEST_SHA256_GGUF for "gguf",
// LORVEX_CHAT_MODEL_MANIFEST_SHA256 otherwise), trimmed and lower-cased, when it is 64
// hexadecimal characters; otherwise the entry's own digest.
std::string chat_model_manifest_digest(const ChatModelSpec& spec);

}  // namespace lorvex::catalog
