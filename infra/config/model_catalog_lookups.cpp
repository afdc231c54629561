// The process-wide slot of the model-catalogue lookups.
#include "infra/config/model_catalog_lookups.h"

#include <mutex>

namespace lorvex::config {
namespace {

// Guards the pointer only. Calls on the lookups object run outside the lock, so a slow catalogue
// load does not hold up an install.
std::mutex g_mutex;
std::shared_ptr<const ModelCatalogLookups> g_lookups;

}  // namespace

void install_model_catalog_lookups(std::shared_ptr<const ModelCatalogLookups> lookups) {
  std::lock_guard lock(g_mutex);
  // If this drops the last reference, the old instance is destroyed while the mutex is held, so
  // its destructor must not call back into this slot.
  g_lookups = std::move(lookups);
}

std::shared_ptr<const ModelCatalogLookups> installed_model_catalog_lookups() {
  std::lock_guard lock(g_mutex);
  return g_lookups;
}

std::expected<std::vector<ChatModelRegistryEntry>, std::string> list_llama_chat_models() {
  // The local reference keeps the instance alive through the load, even if another thread replaces
  // it meanwhile.
  auto lookups = installed_model_catalog_lookups();
  if (!lookups) return std::unexpected(std::string("the model catalogue is not available"));
  auto registry = lookups->load_chat_model_registry();
  if (!registry) return std::unexpected(registry.error());
  std::vector<ChatModelRegistryEntry> out;
  for (auto& entry : *registry)
    if (entry.format == "gguf") out.push_back(std::move(entry));
  return out;
}

bool is_llama_chat_model(std::string_view id) {
  auto models = list_llama_chat_models();
  if (!models) return false;
  for (const auto& m : *models)
    if (m.id == id) return true;
  return false;
}

}  // namespace lorvex::config
