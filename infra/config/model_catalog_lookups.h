// The model-catalogue questions the single-key setter asks, behind an interface so that this
// module does not depend on the catalogue module (which itself reads the configuration). The
// programs install the catalogue's implementation at start-up; until one is installed every
// non-empty model id counts as unknown and the chat model list as unavailable, so the setter
// refuses rather than store an id nobody checked.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::config {

// One entry of the catalogue's chat model registry; `format` is "gguf" or "onnx" (an entry that
// names no format counts as "onnx").
struct ChatModelRegistryEntry {
  std::string id;
  std::string format;
};

class ModelCatalogLookups {
 public:
  virtual ~ModelCatalogLookups() = default;
  // Success when the catalogue has an embedding (rerank) model whose id equals `id` byte for
  // byte; otherwise the failure's code or text (RAG_MODEL_UNKNOWN, or the catalogue's own load
  // failure).
  virtual std::expected<void, std::string> find_embedding_model(std::string_view id) const = 0;
  virtual std::expected<void, std::string> find_rerank_model(std::string_view id) const = 0;
  // The chat model registry in catalogue order, or the catalogue's load failure.
  virtual std::expected<std::vector<ChatModelRegistryEntry>, std::string> load_chat_model_registry()
      const = 0;
};

// Installs the process-wide lookups (null uninstalls). Safe to call from any thread; a call in
// progress keeps the instance it started with.
void install_model_catalog_lookups(std::shared_ptr<const ModelCatalogLookups> lookups);
std::shared_ptr<const ModelCatalogLookups> installed_model_catalog_lookups();

// The installed chat models whose format is GGUF, in registry order; a failure when the registry
// cannot be built (or no lookups are installed).
std::expected<std::vector<ChatModelRegistryEntry>, std::string> list_llama_chat_models();
// Whether `id` is the id of one of those models; false when there is none or on any failure.
bool is_llama_chat_model(std::string_view id);

}  // namespace lorvex::config
