// The local cross-encoder reranker: a question and passage pair classifier in ONNX form, run on
// the GPU or the CPU. Passages are scored in batches of at most 8 pairs; the first batch that
// fails on the GPU moves the engine to a CPU session for the rest of its life.
//
// Concurrency: several calls may score at once. Runs are serialised by the session mutex, so only
// tokenisation overlaps. The switch to the CPU happens once, under the fallback mutex, and the
// session replacement itself under the session mutex. The on-GPU flag is an atomic read without
// a lock; the last GPU failure has its own mutex, held only to copy the value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/embedding/engine.h"
#include "infra/onnx/local_model.h"
#include "infra/onnx/model_manifest.h"
#include "infra/onnx/onnx_session.h"

namespace lorvex::embedding {

inline constexpr std::size_t kRerankBatchPairs = 8;
inline constexpr std::uint64_t kRerankMaxSequence = 2048;
inline constexpr std::string_view kRagGpuRuntimeFailed = "RAG_GPU_RUNTIME_FAILED";

// Everything a loaded reranker needs besides its session.
struct RerankModelParts {
  onnx::Manifest manifest;  // its model id is the engine's model id
  onnx::SharedTokenizer tokenizer;
  onnx::OnnxInputNames inputs;
  std::filesystem::path weights_path;
  std::uint64_t threads = 1;
  bool length_ordering = false;  // set when the loaded weights are not int8
  bool on_gpu = false;
};

class OnnxRerankEngine final : public RerankEngine {
 public:
  OnnxRerankEngine(RerankModelParts parts, onnx::OnnxSession session);

  std::string model_id() const override { return parts_.manifest.model_id; }
  std::expected<RerankScores, EngineError> score_pairs(
      std::string_view query, std::span<const std::string> passages) override;
  std::expected<std::vector<float>, EngineError> score_only(
      std::string_view query, std::span<const std::string> passages) override;
  bool uses_gpu() const override { return on_gpu_.load(); }
  std::optional<std::string> last_gpu_failure() const override;
  void set_request_id(std::string_view) override {}

  // One batch of pairs through the tokenizer and the session: the scores and the number of
  // non-padding tokens, or retryable RAG_EMBEDDING_FAILED.
  std::expected<RerankScores, EngineError> run_rerank_batch(
      std::string_view query, std::span<const std::string_view> passages) const;

 private:
  // Replaces a failing GPU session by a CPU one (once); the error of the CPU session creation.
  std::expected<void, EngineError> fall_back_to_cpu();

  RerankModelParts parts_;
  mutable std::mutex session_mutex_;
  onnx::OnnxSession session_;
  mutable std::mutex gpu_failure_mutex_;
  std::optional<std::string> last_gpu_failure_;
  std::atomic<bool> on_gpu_;
  std::mutex fallback_mutex_;
};

// 1 / (1 + e^(-logit)) for each logit.
std::vector<float> sigmoid_scores(std::span<const float> logits);

}  // namespace lorvex::embedding
