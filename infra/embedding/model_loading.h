// Local model folders beyond the embedding engine: the two file-list rules of a manifest on
// their own, the loader of a local ONNX rerank model, and the choice of the device it runs on.
//
// A rerank model is loaded from a folder whose manifest has the task "rerank"; its tokenizer is
// limited to the smaller of the manifest's maxSeq and 2048 tokens. The device choice falls
// back to the CPU whenever a GPU load fails, and a CPU load's outcome, success or failure, is
// final. Every error is an `EngineError` with the codes of the model loader; nothing here is
// retryable.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/config/global_config.h"
#include "infra/embedding/engine.h"
#include "infra/embedding/onnx_engine.h"
#include "infra/embedding/rerank_onnx.h"
#include "infra/engine/benchmark_records.h"
#include "infra/onnx/local_model.h"
#include "infra/onnx/model_manifest.h"
#include "infra/onnx/onnx_session.h"

namespace lorvex::embedding {

// The longest input of a local rerank model, whatever its manifest allows.
inline constexpr std::uint64_t kRerankMaxTokens = 2048;

// File names pairwise different, each safe (1 to 128 bytes, not "." or "..", no "/", "\" or
// ":") with a digest of 64 lower-case hexadecimal characters.
bool check_manifest_files(std::span<const onnx::ManifestFile> files);
// The entry named "tokenizer.json", if listed.
std::optional<onnx::ManifestFile> find_tokenizer_file(std::span<const onnx::ManifestFile> files);

// A local cross-encoder ready to score pairs.
struct LocalRerankModel {
  onnx::Manifest manifest;
  onnx::OnnxSession session;
  onnx::SharedTokenizer tokenizer;
  onnx::OnnxInputNames inputs;
  std::filesystem::path folder;
  std::filesystem::path weights_path;
  std::uint64_t threads = 1;
  bool on_gpu = false;
  // Order passages by length before batching (every precision but int8).
  bool length_ordering = true;
};

// Loads the rerank model of `folder` with the wanted precision (else the first listed one),
// on the given adapter when `use_gpu`. RAG_MODEL_LOAD_FAILED for a manifest of another task;
// manifest, tokenizer and session errors keep their codes.
std::expected<LocalRerankModel, EngineError> load_rerank_model(const std::filesystem::path& folder,
                                                               std::uint64_t threads, bool use_gpu,
                                                               std::int32_t adapter,
                                                               WeightPrecision wanted);

// The GPU verdict of the local rerank model.
enum class RerankGpuState : std::uint8_t { cpu = 0, not_measured = 1, gpu = 2, unavailable = 3 };

struct RerankGpuVerdict {
  RerankGpuState state = RerankGpuState::cpu;
  std::string reason;  // only when unavailable: a code or the benchmark's rejection reason

  bool operator==(const RerankGpuVerdict&) const = default;
};

// What the verdict asks of the machine.
struct RerankDeviceFacts {
  bool directml_available = false;
  bool adapter_found = false;  // the adapter of `performance.gpu_device_id` is usable
};

RerankGpuVerdict rerank_gpu_state_with(const config::PerformanceConfig& performance,
                                       const engine::ResolvedModelIds& ids,
                                       const RerankDeviceFacts& facts);
RerankGpuVerdict rerank_gpu_state(const config::PerformanceConfig& performance,
                                  const engine::ResolvedModelIds& ids);

// Loads the rerank model on the device `performance.rerank_device` asks for ("cpu", "gpu:" and
// an adapter id, or automatic), on the CPU whenever the GPU is not to be used or fails.
std::expected<LocalRerankModel, EngineError> open_rerank_model_on_device(
    const std::filesystem::path& folder, std::uint64_t threads,
    const config::PerformanceConfig& performance, const engine::ResolvedModelIds& ids,
    WeightPrecision wanted);

// The rerank engine over a loaded model, starting on the device the model was loaded on.
std::shared_ptr<OnnxRerankEngine> make_onnx_rerank_engine(LocalRerankModel model);

}  // namespace lorvex::embedding
