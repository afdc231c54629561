// The model-catalogue questions of the configuration setter, answered by the real catalogue.
// The programs call install_catalog_model_lookups() at start-up, before any setting is changed.
#pragma once

#include <memory>

#include "infra/config/model_catalog_lookups.h"

namespace lorvex::catalog {

class CatalogModelLookups final : public config::ModelCatalogLookups {
 public:
  std::expected<void, std::string> find_embedding_model(std::string_view id) const override;
  std::expected<void, std::string> find_rerank_model(std::string_view id) const override;
  std::expected<std::vector<config::ChatModelRegistryEntry>, std::string> load_chat_model_registry()
      const override;
};

// Installs a CatalogModelLookups as the configuration's process-wide lookups.
void install_catalog_model_lookups();

}  // namespace lorvex::catalog
