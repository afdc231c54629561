// The embedding and rerank benchmark targets: see benchmark_targets.h.
#include "infra/embedding/benchmark_targets.h"

#include <cmath>
#include <limits>

#include "infra/embedding/model_loading.h"
#include "infra/embedding/rerank_onnx.h"
#include "infra/engine/benchmark_records.h"
#include "infra/engine/gpu_adapters.h"
#include "infra/engine/hardware_facts.h"
#include "infra/onnx/local_model.h"

namespace lorvex::embedding {
namespace {

// Lets the benchmark code measure an embedding model and a rerank model through one interface. A
// target holds the model folder, the inputs and the CPU outputs; opening it loads an engine and
// wraps it in a runner, whose run returns rows of floats. The reference must be set from a CPU run
// before consistency is asked for, because GPU rows are compared with it; without one the
// comparison gives infinity. That score then goes to the target's judge together with both rates.
constexpr float kNoMeasure = std::numeric_limits<float>::infinity();

// The texts are held by reference, so the target that opened this runner must outlive it and must
// keep its text list unchanged. The engine is kept alive by the runner's own shared pointer.
class EmbeddingBenchRunner final : public BenchmarkRunner {
 public:
  EmbeddingBenchRunner(std::shared_ptr<OnnxEmbeddingEngine> engine,
                       const std::vector<std::string>& texts)
      : engine_(std::move(engine)), texts_(texts) {}
  std::expected<BenchmarkOutputs, EngineError> run(const std::atomic<bool>& cancel) override {
    return engine_->embed_batch(texts_, cancel);
  }
  std::optional<std::string> gpu_failure() const override { return engine_->last_gpu_failure(); }

 private:
  std::shared_ptr<OnnxEmbeddingEngine> engine_;
  const std::vector<std::string>& texts_;
};

class RerankBenchRunner final : public BenchmarkRunner {
 public:
  RerankBenchRunner(std::shared_ptr<OnnxRerankEngine> engine,
                    const std::vector<std::string>& passages)
      : engine_(std::move(engine)), passages_(passages) {}
  // Scoring takes no cancel flag, so cancellation is looked at once, before the work starts. A
  // stop raised later does not interrupt this run.
  std::expected<BenchmarkOutputs, EngineError> run(const std::atomic<bool>& cancel) override {
    if (cancel.load())
      return std::unexpected(EngineError{std::string(kRagEmbeddingCancelled), false});
    auto scores = engine_->score_only(engine::kRerankBenchQuery, passages_);
    if (!scores) return std::unexpected(scores.error());
    // The scores of all passages form a single row, which is why max_score_drift reads just the
    // first row of each side.
    return BenchmarkOutputs{std::move(*scores)};
  }
  std::optional<std::string> gpu_failure() const override { return engine_->last_gpu_failure(); }

 private:
  std::shared_ptr<OnnxRerankEngine> engine_;
  const std::vector<std::string>& passages_;
};

}  // namespace

std::optional<WeightPrecision> choose_weight_variant(WeightPrecision requested,
                                                     const onnx::Manifest& manifest) {
  const auto offered = onnx::available_weight_variants(manifest);
  if (offered.empty()) return std::nullopt;
  for (WeightPrecision v : offered) {
    if (v == requested) return v;
  }
  // Reached when the requested precision is not listed: int8 asked of a manifest that offers fp32
  // and then fp16 gives fp32. Callers must go on with the returned value, not with their request.
  return offered.front();
}

float min_cosine(const BenchmarkOutputs& r, const BenchmarkOutputs& g) {
  // Rows are paired by index up to the shorter side, and the inner loop treats components the same
  // way.
  const std::size_t n = std::min(r.size(), g.size());
  if (n == 0) return kNoMeasure;
  // Starting at infinity lets the first usable product replace it: products of 1.0 and 0.8 take it
  // from infinity to 1.0 and then to 0.8.
  float smallest = kNoMeasure;
  for (std::size_t i = 0; i < n; ++i) {
    // Nothing is divided by the vector lengths, so the product is a cosine only for unit vectors;
    // (2, 0) with (1, 0) would give 2.
    float dot = 0.0f;
    const std::size_t len = std::min(r[i].size(), g[i].size());
    for (std::size_t k = 0; k < len; ++k) dot += r[i][k] * g[i][k];
    if (std::isnan(dot)) continue;
    smallest = std::min(smallest, dot);
  }
  return smallest;
}

float max_score_drift(const BenchmarkOutputs& r, const BenchmarkOutputs& g) {
  // Scores belong to passages by position, so rows of different length count as not comparable,
  // where min_cosine would measure the common part.
  if (r.empty() || g.empty() || r.front().size() != g.front().size()) return kNoMeasure;
  float largest = 0.0f;
  for (std::size_t k = 0; k < r.front().size(); ++k) {
    const float d = std::fabs(r.front()[k] - g.front()[k]);
    if (std::isnan(d)) continue;
    largest = std::max(largest, d);
  }
  return largest;
}

EmbeddingBenchTarget::EmbeddingBenchTarget(std::filesystem::path folder, std::string model_id,
                                           engine::EmbeddingResourcePlan plan,
                                           std::vector<std::string> texts, WeightPrecision weights)
    : folder_(std::move(folder)),
      model_id_(std::move(model_id)),
      plan_(plan),
      texts_(std::move(texts)),
      weights_(weights) {}

bool EmbeddingBenchTarget::has_device(std::string_view id) const {
  return engine::find_gpu_adapter(id).has_value();
}

std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> EmbeddingBenchTarget::open_on(
    std::string_view adapter, bool gpu) {
  // The device is set on a copy, so CPU and GPU runners can be opened from one target, even by
  // several workers at once, without changing the plan they share.
  engine::EmbeddingResourcePlan plan = plan_;
  plan.device = gpu ? engine::EmbeddingDevice::Gpu : engine::EmbeddingDevice::Cpu;
  auto engine = load_onnx_embedding_engine(folder_, weights_, adapter, plan);
  if (!engine) return std::unexpected(engine.error());
  return std::make_unique<EmbeddingBenchRunner>(std::move(*engine), texts_);
}

std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> EmbeddingBenchTarget::open_runner(
    std::string_view id) {
  return open_on(id, true);
}

std::expected<std::unique_ptr<BenchmarkRunner>, EngineError>
EmbeddingBenchTarget::open_cpu_runner() {
  // The plan's device field selects the CPU here, not the empty id. The same empty id given to
  // open_runner still asks for a GPU.
  return open_on("", false);
}

// The texts argument is not used: the vectors stored by set_reference already hold the CPU side,
// so no model runs here.
float EmbeddingBenchTarget::consistency(std::span<const std::string>, const BenchmarkOutputs& gpu) {
  return min_cosine(reference_, gpu);
}

std::optional<std::string> EmbeddingBenchTarget::judge(double cpu_rate, double gpu_rate,
                                                       float score) const {
  return engine::judge_embedding_gpu_benchmark(cpu_rate, gpu_rate, score,
                                               onnx::weight_variant_label(weights_));
}

RerankBenchTarget::RerankBenchTarget(std::filesystem::path folder, std::string model_id,
                                     std::uint64_t threads, std::vector<std::string> passages,
                                     WeightPrecision weights)
    : folder_(std::move(folder)),
      model_id_(std::move(model_id)),
      threads_(threads),
      passages_(std::move(passages)),
      weights_(weights) {
  // The cut is made once, at construction, so work_count and each run agree: 60 passages become
  // 48, and the rate is counted over 48.
  if (passages_.size() > kRerankBenchPassages) passages_.resize(kRerankBenchPassages);
}

bool RerankBenchTarget::has_device(std::string_view id) const {
  return engine::find_gpu_adapter(id).has_value();
}

std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> RerankBenchTarget::open_on(
    bool gpu, std::int32_t adapter) {
  auto model = load_rerank_model(folder_, threads_, gpu, adapter, weights_);
  if (!model) return std::unexpected(model.error());
  return std::make_unique<RerankBenchRunner>(make_onnx_rerank_engine(std::move(*model)), passages_);
}

std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> RerankBenchTarget::open_runner(
    std::string_view id) {
  // Loading takes an adapter number, so the id is looked up again here. An id that was never
  // checked, or a device that disappeared after has_device, ends in the missing-device error
  // before any model is loaded.
  const auto adapter = engine::find_gpu_adapter(id);
  if (!adapter) return std::unexpected(EngineError{std::string(kRagGpuDeviceMissing), false});
  return open_on(true, *adapter);
}

std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> RerankBenchTarget::open_cpu_runner() {
  return open_on(false, -1);
}

float RerankBenchTarget::consistency(std::span<const std::string>, const BenchmarkOutputs& gpu) {
  return max_score_drift(reference_, gpu);
}

std::optional<std::string> RerankBenchTarget::judge(double cpu_rate, double gpu_rate,
                                                    float score) const {
  return engine::judge_rerank_gpu_benchmark(cpu_rate, gpu_rate, score,
                                            onnx::weight_variant_label(weights_));
}

}  // namespace lorvex::embedding
