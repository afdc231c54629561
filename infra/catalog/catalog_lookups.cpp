// Adapter from the catalogue registries to the configuration module's lookup interface; failures
// are handed on as their error codes.
#include "infra/catalog/catalog_lookups.h"

#include "infra/catalog/chat_models.h"
#include "infra/catalog/model_registry.h"

namespace lorvex::catalog {

std::expected<void, std::string> CatalogModelLookups::find_embedding_model(
    std::string_view id) const {
  // The catalog:: qualifier is required: the bare name would find this member function instead of
  // the registry's free function. The entry found is dropped, since the caller only asks whether
  // the id is known.
  auto found = catalog::find_embedding_model(id);
  if (!found) return std::unexpected(found.error().code);
  return {};
}

std::expected<void, std::string> CatalogModelLookups::find_rerank_model(std::string_view id) const {
  auto found = catalog::find_rerank_model(id);
  if (!found) return std::unexpected(found.error().code);
  return {};
}

std::expected<std::vector<config::ChatModelRegistryEntry>, std::string>
CatalogModelLookups::load_chat_model_registry() const {
  auto registry = catalog::load_chat_model_registry();
  if (!registry) return std::unexpected(registry.error().code);
  std::vector<config::ChatModelRegistryEntry> out;
  // Copies id and format into plain entries, so the answer does not depend on the registry staying
  // alive.
  for (const ChatModelSpecHandle& spec : (*registry)->chat_models) {
    // An entry that states no format is reported as "onnx".
    out.push_back({spec->model_id, spec->format.empty() ? "onnx" : spec->format});
  }
  return out;
}

void install_catalog_model_lookups() {
  // The object has no data members, so one shared const instance can serve all callers.
  config::install_model_catalog_lookups(std::make_shared<const CatalogModelLookups>());
}

}  // namespace lorvex::catalog
