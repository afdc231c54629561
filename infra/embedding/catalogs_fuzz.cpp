// Fuzz entry point of the JSON catalogues and stamps: any text read as a `models.json` or
// `engines.json` file in the app home (checked against the built-in catalogue and upgraded), as
// the registries and lists derived from a catalogue, as an installed-engine stamp, a model
// folder's `.verified` stamp or a model manifest is accepted or refused with an error, never a
// crash; a stamp that reads writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_file.h"
#include "infra/catalog/chat_models.h"
#include "infra/catalog/engine_packages.h"
#include "infra/catalog/installed_stamp.h"
#include "infra/catalog/model_registry.h"
#include "infra/catalog/provider_endpoints.h"
#include "infra/embedding/verification.h"
#include "infra/onnx/model_manifest.h"
#include "testing/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace catalog = lorvex::catalog;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  using lorvex::testing::FuzzScratch;
  const auto models = FuzzScratch::write("models.json", data, size);
  (void)catalog::load_catalog_file(catalog::builtin_models_json(), models,
                                   catalog::model_catalog_rules(), true);
  const auto engines = FuzzScratch::write("engines.json", data, size);
  (void)catalog::load_catalog_file(catalog::builtin_engines_json(), engines,
                                   catalog::engine_catalog_rules(), false);

  (void)catalog::build_embedding_model_registry(text);
  (void)catalog::build_chat_model_registry(text);
  if (auto packages = catalog::parse_engine_catalog(text)) {
    (void)catalog::select_engine_package(**packages, catalog::EnginePackageKind{});
  }
  (void)catalog::provider_endpoint_list(text);
  (void)lorvex::onnx::parse_model_manifest(text);

  if (auto stamp = catalog::parse_installed_stamp(text)) {
    const std::string once = catalog::serialize_installed_stamp(*stamp);
    auto again = catalog::parse_installed_stamp(once);
    if (!again || catalog::serialize_installed_stamp(*again) != once) std::abort();
  }
  if (auto stamp = lorvex::embedding::parse_verified_stamp(text)) {
    const std::string once = lorvex::embedding::serialize_verified_stamp(*stamp);
    auto again = lorvex::embedding::parse_verified_stamp(once);
    if (!again || lorvex::embedding::serialize_verified_stamp(*again) != once) std::abort();
  }
  return 0;
}
