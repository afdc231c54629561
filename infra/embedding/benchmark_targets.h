// The two models the GPU probe benchmarks through the governor: the local embedding model (one
// run embeds the benchmark texts; a GPU run is compared with the CPU reference by its smallest
// cosine) and the local rerank model (one run scores the fixed query against up to 48 passages;
// compared by the largest score drift). Each target loads its model on the CPU or on a given
// adapter; several governor workers may use one target at once, each with its own engine.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infra/embedding/device_benchmark.h"
#include "infra/embedding/onnx_engine.h"
#include "infra/engine/resource_plan.h"
#include "infra/onnx/model_manifest.h"

namespace lorvex::embedding {

inline constexpr std::size_t kRerankBenchPassages = 48;

// The requested precision when the manifest lists its weights, else the first listed, else none.
std::optional<WeightPrecision> choose_weight_variant(WeightPrecision requested,
                                                     const onnx::Manifest& manifest);

// The smallest dot product of paired unit vectors (single precision, NaN skipped); +inf for none.
float min_cosine(const BenchmarkOutputs& reference, const BenchmarkOutputs& gpu);
// The largest |difference| of the first score rows (NaN skipped); +inf when a side is missing or
// the lengths differ; 0 for two empty rows.
float max_score_drift(const BenchmarkOutputs& reference, const BenchmarkOutputs& gpu);

class EmbeddingBenchTarget final : public BenchmarkSubject {
 public:
  EmbeddingBenchTarget(std::filesystem::path folder, std::string model_id,
                       engine::EmbeddingResourcePlan plan, std::vector<std::string> texts,
                       WeightPrecision weights);
  BenchmarkModelKind kind() const override { return BenchmarkModelKind::embedding; }
  std::string model_id() const override { return model_id_; }
  std::uint64_t work_count() const override { return texts_.size(); }
  WeightPrecision weights() const override { return weights_; }
  bool has_device(std::string_view id) const override;
  std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> open_runner(
      std::string_view id) override;
  std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> open_cpu_runner() override;
  void set_reference(BenchmarkOutputs reference) override { reference_ = std::move(reference); }
  float consistency(std::span<const std::string> texts, const BenchmarkOutputs& gpu) override;
  std::optional<std::string> judge(double cpu_rate, double gpu_rate, float score) const override;

 private:
  std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> open_on(std::string_view adapter,
                                                                       bool gpu);
  std::filesystem::path folder_;
  std::string model_id_;
  engine::EmbeddingResourcePlan plan_;
  std::vector<std::string> texts_;
  WeightPrecision weights_;
  BenchmarkOutputs reference_;
};

class RerankBenchTarget final : public BenchmarkSubject {
 public:
  // Passages beyond the first 48 are dropped.
  RerankBenchTarget(std::filesystem::path folder, std::string model_id, std::uint64_t threads,
                    std::vector<std::string> passages, WeightPrecision weights);
  BenchmarkModelKind kind() const override { return BenchmarkModelKind::reranker; }
  std::string model_id() const override { return model_id_; }
  std::uint64_t work_count() const override { return passages_.size(); }
  WeightPrecision weights() const override { return weights_; }
  bool has_device(std::string_view id) const override;
  std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> open_runner(
      std::string_view id) override;
  std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> open_cpu_runner() override;
  void set_reference(BenchmarkOutputs reference) override { reference_ = std::move(reference); }
  float consistency(std::span<const std::string> texts, const BenchmarkOutputs& gpu) override;
  std::optional<std::string> judge(double cpu_rate, double gpu_rate, float score) const override;

 private:
  std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> open_on(bool gpu,
                                                                       std::int32_t adapter);
  std::filesystem::path folder_;
  std::string model_id_;
  std::uint64_t threads_;
  std::vector<std::string> passages_;
  WeightPrecision weights_;
  BenchmarkOutputs reference_;
};

}  // namespace lorvex::embedding
