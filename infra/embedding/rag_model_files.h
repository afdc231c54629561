// Questions about the local embedding and rerank models and the device they run on: which rerank
// model the configuration means, which weight variants of a model lie on disk, whether a model's
// files verify, the default GPU adapter and the label of a run's device. Nothing is kept between
// calls: each reads the configuration, the catalogue, the model folder or the adapter list afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/catalog/model_registry.h"
#include "infra/download/small_file.h"
#include "infra/embedding/verification.h"
#include "infra/engine/gpu_adapters.h"
#include "infra/onnx/local_model.h"

namespace lorvex::embedding {

// The configured rerank model when it resolves; otherwise the catalogue's reranker-role model
// (the configuration's own failure is not reported); RAG_MODEL_UNKNOWN when the role names no
// listed model, or the catalogue's error.
std::expected<catalog::ModelSpecHandle, EngineError> configured_reranker_model();

// The weight variants (fp32, fp16, int8 order) whose file the manifest lists and that lie in the
// model folder as a regular file of the listed size; empty when the folder or manifest is missing.
std::vector<onnx::WeightVariant> installed_embedding_variants(std::string_view model_id);

// Deletes an installed model from its folder without ever reaching outside it: the files that
// `manifest.json` names (each a plain file name), their partial downloads, the manifest, the
// `.verified` stamp and the canary record; then the folder when nothing else is left in it.
// A link is removed as a link, never followed (a folder that is itself a link loses only the
// link); a folder standing where a listed file should be, and files the manifest does not name,
// stay. A missing folder counts as removed. RAG_MODEL_STORAGE_FAILED at the first entry that
// cannot be removed; what was removed before stays removed.
std::expected<void, EngineError> remove_model_folder_files(const std::filesystem::path& folder);

// Deletes the weight files of the variants other than `keep` that the folder's manifest lists,
// and the `.verified` stamp, so that the next check verifies the folder again. Answers the bytes
// freed (each file's size read just before its deletion). A variant whose file is missing is
// skipped; a link or a folder in a variant's place is left alone. The manifest's read error, or
// RAG_MODEL_STORAGE_FAILED when a file cannot be examined or deleted (earlier deletions stay).
std::expected<std::uint64_t, EngineError> remove_other_weight_variants(
    const std::filesystem::path& folder, onnx::WeightVariant keep);

// The state `verify_model_files` reports for the model's folder, or the error of its folder.
ModelState verify_rag_model(const catalog::ModelSpec& model, onnx::WeightVariant preferred);

// One JSON file of a model: fetched into memory, required to match its size and digest, written
// atomically into the folder (the download module's operation, under the name callers use here).
inline constexpr auto& fetch_json_model_file = download::download_json_model_file;

// The first usable adapter that is not integrated, else the first usable one; empty when none.
std::string default_gpu_adapter();
std::string default_gpu_adapter_of(const std::vector<engine::GpuAdapter>& adapters);

// "cpu" without the GPU (whatever the adapter), "gpu:<id>" with an adapter id, "gpu:default".
std::string gpu_device_label(bool uses_gpu, std::optional<std::string_view> adapter_id);

}  // namespace lorvex::embedding
