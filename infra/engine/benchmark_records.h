// GPU benchmark records: the verdicts of the GPU probe, one per model role and adapter, kept as
// a JSON array in the setting `performance.gpu_benchmark_cache`, and the reader that returns the
// records still valid for the runtime binding and the models in effect now.
//
// A record is valid only for the binding label it was measured with and the exact model id of
// its role. Stored consistency and score-drift failures are judged again against the current
// thresholds; a record that passes now is returned enabled. Nothing here fails or is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/config/global_config.h"

namespace lorvex::engine {

// The version label of the ONNX Runtime binding (the `ortVersion` of stored measurements).
std::string ort_binding_version();
// "ort=" + that label + "|directml": the `key` of every record the GPU probe measures.
std::string ort_version_label();

// The model ids in effect, in role order; empty when a role does not resolve.
struct ResolvedModelIds {
  std::string embedding;
  std::string reranker;
  std::string chat;
};

enum class BenchmarkModelKind : std::uint8_t { embedding = 0, reranker = 1, chat = 2 };

struct BenchmarkRecord {
  std::string key;
  BenchmarkModelKind model = BenchmarkModelKind::embedding;
  std::string model_id;
  std::string device_id;
  std::string device_name;
  std::string weights;
  bool enabled = false;
  std::string reason;
  double cpu_cps = 0;
  double gpu_cps = 0;
  float min_cosine = 0;
  float max_diff = 0;
  std::int64_t tested_at = 0;
};

ResolvedModelIds resolved_model_ids(const config::GlobalConfig& config);

// Reads the cache text by the strict record rules; nothing for an invalid text.
std::optional<std::vector<BenchmarkRecord>> parse_benchmark_records(std::string_view text);

// The records of `text` that are valid for the current label and `ids`, re-judged.
std::vector<BenchmarkRecord> read_gpu_benchmarks(std::string_view text,
                                                 const ResolvedModelIds& ids);

// The acceptance thresholds: the GPU must be this many times faster than the processor; an
// embedding must agree with the processor's to this cosine (int8 weights: the lower one); rerank
// scores may differ by at most this much (int8 weights: the larger one).
inline constexpr double kGpuMinSpeedup = 1.5;
inline constexpr float kGpuMinCosine = 0.999F;
inline constexpr float kGpuMinCosineInt8 = 0.99F;
inline constexpr float kGpuMaxRerankDiff = 0.01F;
inline constexpr float kGpuMaxRerankDiffInt8 = 0.2F;

// The acceptance judges of the GPU probe: nothing when accepted, else the reason code.
std::optional<std::string> judge_embedding_gpu_benchmark(double cpu_cps, double gpu_cps,
                                                         float min_cosine,
                                                         std::string_view weights);
std::optional<std::string> judge_rerank_gpu_benchmark(double cpu_cps, double gpu_cps,
                                                      float max_diff, std::string_view weights);

// The stored cache text: a compact JSON array of records with all thirteen keys in record order,
// non-finite numbers as null; `[]` for an empty list.
std::string serialize_gpu_benchmarks(const std::vector<BenchmarkRecord>& records);

// After a change of the local weight precision (0 "fp32", 1 "fp16", 2 "int8"): keeps the chat
// records and those measured with the new precision, of the records still valid for `ids`; the
// empty text when none is left. Saves nothing.
void prune_gpu_benchmarks(config::PerformanceConfig& performance, const ResolvedModelIds& ids,
                          std::uint8_t weight_variant);

}  // namespace lorvex::engine
