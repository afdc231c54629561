// Local embedding and rerank model files and devices: see rag_model_files.h.
#include "infra/embedding/rag_model_files.h"

#include "infra/config/config_load.h"
#include "infra/download/verified_stamp.h"
#include "infra/onnx/model_manifest.h"

namespace lorvex::embedding {

// Chooses the rerank model and the GPU adapter, reports which weights are installed and whether
// they verify, and deletes model files. Lookups fall back step by step, from configuration to
// catalogue or from a separate adapter to an integrated one. For the files, the folder's manifest
// is the authority: it says which weights count as installed and which names may be deleted.
// Deletions go one at a time with no rollback and judge a path by symlink_status, so a link is
// seen as a link and not as its target.
std::expected<catalog::ModelSpecHandle, EngineError> configured_reranker_model() {
  // A configuration that does not load and a model name that does not resolve both fall through to
  // the catalogue's role.
  if (auto config = config::load_global_config()) {
    if (auto resolved = catalog::resolve_reranker_model(config->rerank.model)) return *resolved;
  }
  auto registry = catalog::embedding_model_registry();
  if (!registry) return std::unexpected(registry.error());
  // The rerank list is searched first, so its entry wins if an id stands in both lists; the role
  // may also name a model from the embedding list.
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
  // A missing folder or an unreadable manifest gives the same empty list as a model without
  // weights; callers cannot tell them apart.
  if (!folder) return installed;
  auto manifest = onnx::read_model_manifest(*folder);
  if (!manifest) return installed;
  for (onnx::WeightVariant variant : onnx::available_weight_variants(*manifest)) {
    const std::string name = onnx::weight_file_name(*manifest, variant);
    for (const onnx::ManifestFile& entry : manifest->files) {
      if (entry.name != name) continue;
      const auto facts = download::regular_file_facts(*folder / name);
      // Compares sizes and hashes nothing: a 9-byte file listed with 10 bytes is left out. The
      // break ends the search at the first entry of that name, so a repeated entry cannot add the
      // variant twice.
      if (facts && facts->size == entry.size) installed.push_back(variant);
      break;
    }
  }
  return installed;
}

namespace {

namespace fs = std::filesystem;

// Removes one directory entry as itself (a link stays a link); a missing entry is success, a
// folder is left alone.
std::expected<void, EngineError> remove_entry(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return {};
  // Has to come before the removal, since fs::remove would delete an empty folder.
  if (fs::is_directory(status)) return {};
  fs::remove(path, ec);
  if (ec) return std::unexpected(catalog::engine_error(catalog::kRagModelStorageFailed));
  return {};
}

}  // namespace

std::expected<void, EngineError> remove_model_folder_files(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(status)) return {};
  // Must precede the folder test: symlink_status reports a link to a folder as a link, which would
  // otherwise be refused as a non-folder.
  if (fs::is_symlink(status)) return remove_entry(folder);
  if (!fs::is_directory(status)) {
    return std::unexpected(catalog::engine_error(catalog::kRagModelStorageFailed));
  }
  // Only a manifest that is a plain file names files to delete; through a link it might name
  // files of another folder's model.
  const fs::file_status manifest_status = fs::symlink_status(folder / "manifest.json", ec);
  if (!ec && fs::is_regular_file(manifest_status)) {
    if (auto manifest = onnx::read_model_manifest(folder)) {
      for (const onnx::ManifestFile& file : manifest->files) {
        // An unsafe name such as "../../victim.txt" is skipped before it is joined to the folder,
        // and the remaining entries are still handled.
        if (!onnx::is_safe_file_name(file.name)) continue;
        for (const std::string& name : {file.name, file.name + ".part", file.name + ".part.meta"}) {
          if (auto removed = remove_entry(folder / name); !removed) return removed;
        }
      }
    }
  }
  // The manifest goes after the files it lists, so a run that failed above still has its list and
  // can be repeated.
  for (std::string_view name : {std::string_view("manifest.json"), kVerifiedStampName,
                                std::string_view(".verified.tmp"), kCanaryCacheName}) {
    if (auto removed = remove_entry(folder / name); !removed) return removed;
  }
  // Only an empty folder goes; whatever the manifest did not name stays with it.
  if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
  // Failing to inspect or delete the folder itself is not reported; the files are gone by then.
  return {};
}

std::expected<std::uint64_t, EngineError> remove_other_weight_variants(const fs::path& folder,
                                                                       onnx::WeightVariant keep) {
  auto manifest = onnx::read_model_manifest(folder);
  if (!manifest) return std::unexpected(manifest.error());
  std::uint64_t freed = 0;
  for (onnx::WeightVariant variant : onnx::available_weight_variants(*manifest)) {
    // `keep` need not be installed or even listed: with fp16 of 10 bytes and int8 of 6, keeping
    // fp32 deletes both and frees 16.
    if (variant == keep) continue;
    const fs::path path = folder / onnx::weight_file_name(*manifest, variant);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    // A missing file may also set the error code, so that case is let through here and skipped
    // below.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(catalog::engine_error(catalog::kRagModelStorageFailed));
    }
    if (!fs::exists(status) || !fs::is_regular_file(status)) continue;
    // The size has to be read before the deletion, and it is added to the total once the deletion
    // has succeeded.
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return std::unexpected(catalog::engine_error(catalog::kRagModelStorageFailed));
    fs::remove(path, ec);
    if (ec) return std::unexpected(catalog::engine_error(catalog::kRagModelStorageFailed));
    freed += size;
  }
  std::error_code ignored;
  // Dropped even when no variant was deleted; an absent stamp is no error.
  fs::remove(folder / kVerifiedStampName, ignored);
  return freed;
}

ModelState verify_rag_model(const catalog::ModelSpec& model, onnx::WeightVariant preferred) {
  auto folder = catalog::rag_model_dir(model.model_id);
  // A folder that cannot be resolved becomes a state of kind error, so callers have one result
  // type to examine.
  if (!folder) return ModelState{ModelStateKind::error, folder.error()};
  return verify_model_files(*folder, model.manifest_sha256, preferred);
}

std::string default_gpu_adapter_of(const std::vector<engine::GpuAdapter>& adapters) {
  const engine::GpuAdapter* first_usable = nullptr;
  for (const engine::GpuAdapter& adapter : adapters) {
    if (!adapter.selectable) continue;
    // Returns at the first selectable adapter of any kind but integrated. An integrated one is
    // just remembered, so integrated A followed by discrete B gives B, while integrated A and C
    // give A.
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
  // The id is appended as it is and may contain colons itself, so just the first colon separates
  // the prefix.
  if (adapter_id) return "gpu:" + std::string(*adapter_id);
  return "gpu:default";
}

}  // namespace lorvex::embedding
