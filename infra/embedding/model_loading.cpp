// Manifest file-list rules, the local rerank model loader and its device choice.
#include "infra/embedding/model_loading.h"

#include <algorithm>
#include <set>

#include "core/base/hex.h"
#include "core/helpers/unicode_text.h"
#include "infra/engine/engine_dirs.h"
#include "infra/engine/gpu_adapters.h"

namespace lorvex::embedding {
namespace {

using catalog::load_failure;

}  // namespace

// The set holds views into the caller's entries, so no name is copied; the span must stay
// unchanged during the call. An empty list passes both checks.
bool check_manifest_files(std::span<const onnx::ManifestFile> files) {
  std::set<std::string_view> names;
  for (const auto& f : files) {
    if (!names.insert(f.name).second) return false;
  }
  return std::all_of(files.begin(), files.end(), [](const onnx::ManifestFile& f) {
    return onnx::is_safe_file_name(f.name) && base::is_lower_hex(f.sha256, 64);
  });
}

// The match is exact and case-sensitive, and the result is a copy that does not depend on the
// list.
std::optional<onnx::ManifestFile> find_tokenizer_file(std::span<const onnx::ManifestFile> files) {
  for (const auto& f : files) {
    if (f.name == "tokenizer.json") return f;
  }
  return std::nullopt;
}

// The manifest is checked before the tokenizer and the session are created, so a folder of the
// wrong kind fails early. Each failure returns at once, and whatever was already loaded is
// released by its destructor.
std::expected<LocalRerankModel, EngineError> load_rerank_model(const std::filesystem::path& folder,
                                                               std::uint64_t threads, bool use_gpu,
                                                               std::int32_t adapter,
                                                               WeightPrecision wanted) {
  auto manifest = onnx::read_model_manifest(folder);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->task != "rerank") return std::unexpected(load_failure());
  const auto variants = onnx::available_weight_variants(*manifest);
  if (variants.empty()) {
    return std::unexpected(catalog::engine_error(catalog::kRagModelWeightsUnavailable));
  }
  // `front()` is valid because an empty list has returned above. If fp16 is wanted but fp32 and
  // int8 are listed, in that order, fp32 is taken.
  const WeightPrecision chosen =
      std::find(variants.begin(), variants.end(), wanted) != variants.end() ? wanted
                                                                            : variants.front();
  const auto weights = folder / onnx::weight_file_name(*manifest, chosen);
  // The limit is fixed when the tokenizer is created: a manifest value of 8192 becomes 2048, while
  // 512 stays 512.
  auto tokenizer = onnx::load_tokenizer(folder, std::min(manifest->max_seq, kRerankMaxTokens));
  if (!tokenizer) return std::unexpected(tokenizer.error());
  auto session = onnx::create_onnx_session(weights, threads, use_gpu, adapter);
  if (!session) return std::unexpected(session.error());
  auto inputs = onnx::onnx_input_names(*session);
  if (!inputs) return std::unexpected(inputs.error());
  // The values are matched to the fields by position, so their order must follow the struct. The
  // manifest is moved only here, after the file name and token limit have been read from it.
  return LocalRerankModel{std::move(*manifest),
                          std::move(*session),
                          std::move(*tokenizer),
                          std::move(*inputs),
                          folder,
                          weights,
                          threads,
                          use_gpu,
                          chosen != WeightPrecision::int8};
}

// The order of the checks decides which answer wins: the "cpu" setting needs no hardware, and a
// missing runtime is reported ahead of a missing adapter. "gpu" then skips the benchmarks; any
// other value, such as "auto", depends on them.
RerankGpuVerdict rerank_gpu_state_with(const config::PerformanceConfig& performance,
                                       const engine::ResolvedModelIds& ids,
                                       const RerankDeviceFacts& facts) {
  if (performance.accelerator == "cpu") return {RerankGpuState::cpu, {}};
  if (!facts.directml_available) {
    return {RerankGpuState::unavailable, std::string(catalog::kRagGpuEngineMissing)};
  }
  if (!facts.adapter_found) {
    return {RerankGpuState::unavailable, std::string(kRagGpuDeviceMissing)};
  }
  if (performance.accelerator == "gpu") return {RerankGpuState::gpu, {}};
  for (const auto& r : engine::read_gpu_benchmarks(performance.gpu_benchmark_cache, ids)) {
    if (r.model != engine::BenchmarkModelKind::reranker ||
        r.device_id != performance.gpu_device_id) {
      continue;
    }
    // The first record for this model kind and adapter settles the verdict; later ones are not
    // looked at.
    if (r.enabled) return {RerankGpuState::gpu, {}};
    return {RerankGpuState::unavailable, r.reason};
  }
  return {RerankGpuState::not_measured, {}};
}

RerankGpuVerdict rerank_gpu_state(const config::PerformanceConfig& performance,
                                  const engine::ResolvedModelIds& ids) {
  RerankDeviceFacts facts;
  facts.directml_available = engine::directml_available();
  // The adapter is looked up only when the verdict will ask for it. In the other cases
  // `rerank_gpu_state_with` returns before reading `adapter_found`, so its false default does no
  // harm.
  if (performance.accelerator != "cpu" && facts.directml_available) {
    facts.adapter_found = engine::find_gpu_adapter(performance.gpu_device_id).has_value();
  }
  return rerank_gpu_state_with(performance, ids, facts);
}

std::expected<LocalRerankModel, EngineError> open_rerank_model_on_device(
    const std::filesystem::path& folder, std::uint64_t threads,
    const config::PerformanceConfig& performance, const engine::ResolvedModelIds& ids,
    WeightPrecision wanted) {
  auto on_cpu = [&] { return load_rerank_model(folder, threads, false, -1, wanted); };
  auto on_gpu_or_cpu = [&](std::int32_t adapter) {
    auto gpu = load_rerank_model(folder, threads, true, adapter, wanted);
    // The GPU error is dropped on purpose of the fallback: if the cause lies in the folder itself,
    // the CPU load meets it again and returns it.
    return gpu ? std::move(gpu) : on_cpu();
  };
  const std::string_view device = helpers::trim_white_space(performance.rerank_device);
  if (device == "cpu") return on_cpu();
  if (device.starts_with("gpu:")) {
    // Dropping the four characters of "gpu:" leaves the adapter id, so "gpu:abc" looks up "abc".
    // This explicit choice does not consult the benchmark verdict.
    const auto adapter = engine::find_gpu_adapter(device.substr(4));
    return adapter ? on_gpu_or_cpu(*adapter) : on_cpu();
  }
  // Every other setting ends up here, including "gpu" without a colon. The verdict carries no
  // adapter index, so the adapter is looked up again, and a failed lookup leads to the CPU.
  if (rerank_gpu_state(performance, ids).state == RerankGpuState::gpu) {
    if (const auto adapter = engine::find_gpu_adapter(performance.gpu_device_id)) {
      return on_gpu_or_cpu(*adapter);
    }
  }
  return on_cpu();
}

// Takes the model by value and moves its parts out, so the engine becomes the owner of the session
// and tokenizer. Callers have to move their model in.
std::shared_ptr<OnnxRerankEngine> make_onnx_rerank_engine(LocalRerankModel model) {
  RerankModelParts parts;
  parts.manifest = std::move(model.manifest);
  parts.tokenizer = std::move(model.tokenizer);
  parts.inputs = std::move(model.inputs);
  parts.weights_path = std::move(model.weights_path);
  parts.threads = model.threads;
  parts.length_ordering = model.length_ordering;
  parts.on_gpu = model.on_gpu;
  return std::make_shared<OnnxRerankEngine>(std::move(parts), std::move(model.session));
}

}  // namespace lorvex::embedding
