// The benchmark targets: the two comparisons, the weight variant choice, and governor passes
// over the real test models on this machine's CPU.
#include "infra/embedding/benchmark_targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "infra/embedding/gpu_governor.h"
#include "infra/testing/local_embedding_model_fixture.h"

namespace lorvex::embedding {
namespace {

// Checks the comparisons and the weight choice on small values worked out by hand, then drives
// whole benchmark passes over fixture models. A collecting sink keeps the progress rows, while the
// finished records come back through a separate results list. Besides measured values, the passes
// check how a missing device and a cancelled run are reported.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

TEST(BenchmarkTargets, Comparisons) {
  EXPECT_EQ(min_cosine({}, {{1.0f}}), kInf);
  // The first pair gives 1 and the second 0 x 0.6 + 1 x 0.8 = 0.8; the smaller one is the result.
  EXPECT_FLOAT_EQ(min_cosine({{1, 0}, {0, 1}}, {{1, 0}, {0.6f, 0.8f}}), 0.8f);
  EXPECT_FLOAT_EQ(min_cosine({{1, 0}, {kNan, 0}}, {{0.5f, 0}, {1, 0}}), 0.5f);  // NaN skipped
  EXPECT_FLOAT_EQ(min_cosine({{1, 0, 1}}, {{1, 0}}), 1.0f);  // over the shorter length
  EXPECT_EQ(max_score_drift({{0.1f, 0.2f}}, {{0.1f}}), kInf);
  EXPECT_EQ(max_score_drift({}, {{0.1f}}), kInf);
  EXPECT_EQ(max_score_drift({{}}, {{}}), 0.0f);
  // The differences are 0.1, 0.25 and NaN; the NaN is skipped and 0.25 is the largest left.
  EXPECT_FLOAT_EQ(max_score_drift({{0.1f, 0.5f, kNan}}, {{0.2f, 0.25f, 0.0f}}), 0.25f);
}

TEST(BenchmarkTargets, WeightVariantChoice) {
  onnx::Manifest m;
  m.model_id = "m";
  // Only the two .onnx files offer a precision; the tokenizer does not count. No file serves int8,
  // so that request falls back to fp32, the first one offered.
  m.files = {{"m.onnx", 1, ""}, {"m.fp16.onnx", 1, ""}, {"tokenizer.json", 1, ""}};
  EXPECT_EQ(choose_weight_variant(WeightPrecision::int8, m), WeightPrecision::fp32);
  EXPECT_EQ(choose_weight_variant(WeightPrecision::fp16, m), WeightPrecision::fp16);
  m.files.resize(0);
  EXPECT_EQ(choose_weight_variant(WeightPrecision::fp16, m), std::nullopt);
}

// Workers may report at the same time, so rows are added under the lock. The getter returns a
// copy, which the test can read after the lock is released.
class TargetSink : public BenchmarkSink {
 public:
  void progress(const BenchmarkProgress& p) override {
    std::lock_guard lock(mutex_);
    rows_.push_back(p);
  }
  // Records can be dropped here because the tests read them from the results list filled by
  // run_gpu_benchmark.
  void record(const BenchmarkRecord&) override {}
  std::vector<BenchmarkProgress> rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<BenchmarkProgress> rows_;
};

class TargetModels : public test::LocalModels {};

TEST_F(TargetModels, EmbeddingPassOnTheCpuAndTheDefaultAdapter) {
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) texts.push_back("benchmark text " + std::to_string(i));
  EmbeddingBenchTarget target(model("hidden-mean"), "hidden-mean",
                              test::plan_for(engine::EmbeddingDevice::Cpu), texts,
                              WeightPrecision::fp32);
  TargetSink sink;
  std::atomic<bool> cancel{false};
  std::vector<BenchmarkRecord> results;
  const std::vector<std::string> ids = {""};
  auto out = run_gpu_benchmark(target, ids, {}, texts, sink, cancel, results);
  ASSERT_FALSE(out.error.has_value()) << out.error->code;
  EXPECT_FALSE(out.interrupted);
  ASSERT_EQ(results.size(), 1u);
  // No GPU runtime here: the run leaves for the CPU, and its vectors match the reference.
  EXPECT_FALSE(results[0].enabled);
  EXPECT_EQ(results[0].reason, "RAG_GPU_ENGINE_MISSING");
  // The cosine is kept even on a record that is not enabled. A failed load would have stored 0, so
  // a value near 1 shows that the runs and the comparison did take place.
  EXPECT_NEAR(results[0].min_cosine, 1.0f, 1e-5);
  EXPECT_GT(results[0].cpu_cps, 0.0);
  EXPECT_EQ(sink.rows().front().phase, BenchmarkPhase::cpu_reference);
}

TEST_F(TargetModels, RerankPassAndAnUnknownAdapter) {
  std::vector<std::string> passages;
  for (int i = 0; i < 60; ++i) passages.push_back("passage number " + std::to_string(i));
  RerankBenchTarget target(model("tiny-rerank"), "tiny-rerank", 2, passages, WeightPrecision::fp32);
  EXPECT_EQ(target.work_count(), 48u);
  auto missing = target.open_runner("10de:ffff:00000000:ff");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "RAG_GPU_DEVICE_MISSING");

  TargetSink sink;
  std::atomic<bool> cancel{false};
  std::vector<BenchmarkRecord> results;
  // With no device ids, only the CPU reference is measured: it leaves two progress rows, the
  // second carrying a value, and no record.
  auto out = run_gpu_benchmark(target, {}, {}, {}, sink, cancel, results);
  ASSERT_FALSE(out.error.has_value()) << out.error->code;
  EXPECT_TRUE(results.empty());
  const auto rows = sink.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_GT(*rows[1].value, 0.0);
  EXPECT_EQ(rows[1].kind, BenchmarkModelKind::reranker);

  // A cancelled run is reported as the cancel code, not as a failure.
  std::atomic<bool> stop{true};
  auto cpu = target.open_cpu_runner();
  ASSERT_TRUE(cpu.has_value());
  // The flag is set before the call, so the runner returns without scoring. This is the code by
  // which run_device_benchmark recognises a cancelled run and makes no record.
  EXPECT_EQ((*cpu)->run(stop).error().code, "RAG_EMBEDDING_CANCELLED");
}

}  // namespace
}  // namespace lorvex::embedding
