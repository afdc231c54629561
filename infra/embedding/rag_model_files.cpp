// Local embedding and rerank model files and devices: see rag_model_files.h.
#include "infra/embedding/rag_model_files.h"

#include "infra/config/config_load.h"
#include "infra/download/verified_stamp.h"
#include "infra/onnx/model_manifest.h"

namespace lorvex::embedding {

std::expected<catalog::ModelSpecHandle, EngineError> configured_reranker_model() {
  if (auto config = config::load_global_config()) {
    if (auto resolved = catalog::resolve_reranker_model(config->rerank.model)) return *resolved;
  }
  auto registry = catalog::embedding_model_registry();
  if (!registry) return std::unexpected(registry.error());
  for (const catalog::ModelSpecHandle& spec : (*registry)->rerank_models) {
    if (spec->model_id == (*registry)->reranker) return spec;
  }
  for (const catalog::ModelSpecHandle& spec : (*registry)->embedding_models) {
    if (spec->model_id == (*registry)->reranker) return spec;
  }
  return std::unexpected(catalog::engine_error(catalog::kRagModelUnknown));
}

std::vector<onnx::WeightVariant> installed_embedding_variants(std::string_view model_id) {
  std::vector<onnx::WeightVariant> installed;
  auto folder = catalog::rag_model_dir(model_id);
  if (!folder) return installed;
  auto manifest = onnx::read_model_manifest(*folder);
  if (!manifest) return installed;
  for (onnx::WeightVariant variant : onnx::available_weight_variants(*manifest)) {
    const std::string name = onnx::weight_file_name(*manifest, variant);
    for (const onnx::ManifestFile& entry : manifest->files) {
      if (entry.name != name) continue;
      const auto facts = download::regular_file_facts(*folder / name);
      if (facts && facts->size == entry.size) installed.push_back(variant);
      break;
    }
  }
  return installed;
}

ModelState verify_rag_model(const catalog::ModelSpec& model, onnx::WeightVariant preferred) {
  auto folder = catalog::rag_model_dir(model.model_id);
  if (!folder) return ModelState{ModelStateKind::error, folder.error()};
  return verify_model_files(*folder, model.manifest_sha256, preferred);
}

std::string default_gpu_adapter_of(const std::vector<engine::GpuAdapter>& adapters) {
  const engine::GpuAdapter* first_usable = nullptr;
  for (const engine::GpuAdapter& adapter : adapters) {
    if (!adapter.selectable) continue;
    if (adapter.kind != engine::GpuAdapterKind::integrated) return adapter.id;
    if (first_usable == nullptr) first_usable = &adapter;
  }
  return first_usable == nullptr ? std::string() : first_usable->id;
}

std::string default_gpu_adapter() {
  return default_gpu_adapter_of(engine::list_gpu_adapters(false));
}

std::string gpu_device_label(bool uses_gpu, std::optional<std::string_view> adapter_id) {
  if (!uses_gpu) return "cpu";
  if (adapter_id) return "gpu:" + std::string(*adapter_id);
  return "gpu:default";
}

}  // namespace lorvex::embedding
