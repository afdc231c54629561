// Test support for the catalogue tests: a temporary app home with fresh catalogue slots, the
// built-in model catalogue with edits, and scoped environment variables.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/catalog/engine_error.h"
#include "infra/testing/app_home_fixture.h"
#include "testing/scoped_env.h"

namespace lorvex::catalog {

// The error code of a failed result, or "ok"; lets a test compare codes without touching the
// error of a result that succeeded.
template <typename T>
std::string code_of(const std::expected<T, EngineError>& result) {
  return result ? std::string("ok") : result.error().code;
}

// Sets (or, with nothing, unsets) environment variables for the life of one object.
using ScopedEnv = lorvex::testing::ScopedEnvs;

// A temporary app home whose catalogue slots start empty (and are emptied again afterwards).
class CatalogHome {
 public:
  CatalogHome() { clear_catalog_slots(); }
  ~CatalogHome() { clear_catalog_slots(); }

  const std::filesystem::path& path() const { return home_.path(); }

  // Writes models.json as the built-in catalogue changed by `edit` and reloads the slots.
  void set_models(const std::function<void(nlohmann::json&)>& edit) const {
    nlohmann::json doc = nlohmann::json::parse(builtin_models_json());
    edit(doc);
    set_models_text(doc.dump(2));
  }
  void set_models_text(const std::string& text) const {
    home_.write("models.json", text);
    (void)reload_catalogs();
  }
  void set_engines(const std::function<void(nlohmann::json&)>& edit) const {
    nlohmann::json doc = nlohmann::json::parse(builtin_engines_json());
    edit(doc);
    home_.write("engines.json", doc.dump(2));
    (void)reload_catalogs();
  }
  // Marks a model as installed (its folder holds manifest.json).
  void install_model(const std::string& id) const {
    home_.write("models/" + id + "/manifest.json", "{}");
  }

 private:
  config::ScopedAppHome home_;
};

}  // namespace lorvex::catalog
