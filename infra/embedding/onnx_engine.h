// The local embedding engine: a sentence-embedding model from a verified model folder, run
// through ONNX Runtime on the CPU or, when the resource plan chose it, on a GPU adapter.
//
// Texts are embedded in batches ordered by character count (32 texts on a healthy GPU, 16 on
// the CPU) so that padding stays small; every vector is pooled from the model's last hidden
// states (mean over the attention mask, or the first token) and scaled to unit length.
//
// Invariants:
// - Queries run on their own CPU session behind the query mutex and never wait for a batch.
// - The batch session is created on first use behind the batch mutex and kept until
//   `release_batch_session`; only one batch runs on an engine at a time.
// - A GPU failure that survives one retry in groups of 16 (or a missing GPU runtime) moves
//   batches to the CPU until `reset_gpu_fallback`; the cause stays readable through
//   `last_gpu_failure`. The caller only ever sees the CPU result.
// - The three mutexes (batch, query, failure) are never held two at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/embedding/engine.h"
#include "infra/engine/resource_plan.h"
#include "infra/onnx/local_model.h"
#include "infra/onnx/onnx_session.h"
#include "infra/tokenizer/tokenizer.h"

namespace lorvex::embedding {

// The three weight variants of a model folder: fp32, fp16, int8 (in this order of preference).
using WeightPrecision = onnx::WeightVariant;

// Exactly "fp32" gives fp32, exactly "fp16" gives fp16, any other text gives int8.
WeightPrecision parse_weight_precision(std::string_view text);

inline constexpr std::string_view kRagGpuDeviceMissing = "RAG_GPU_DEVICE_MISSING";

// Texts per batch on a healthy GPU and on the CPU.
inline constexpr std::size_t kGpuBatchTexts = 32;
inline constexpr std::size_t kCpuBatchTexts = 16;

// The tokenised form of a list of texts: row-major [rows, columns] arrays.
struct TokenBatch {
  std::vector<std::int64_t> input_ids;
  std::vector<std::int64_t> attention_mask;
  std::vector<std::int64_t> token_type_ids;
  std::size_t rows = 0;
  std::size_t columns = 0;
};

// Creates the batch session: (weight path, intra-op threads, on the GPU, adapter index).
using BatchSessionFactory = std::function<std::expected<onnx::OnnxSession, EngineError>(
    const std::filesystem::path&, std::uint64_t, bool, std::int32_t)>;

class OnnxEmbeddingEngine final : public EmbeddingEngine {
 public:
  // `model` comes from the model loader with its query session ready. Without a factory the
  // batch session is made by `onnx::create_onnx_session`.
  explicit OnnxEmbeddingEngine(std::shared_ptr<onnx::LocalOnnxModel> model,
                               BatchSessionFactory factory = {});
  OnnxEmbeddingEngine(const OnnxEmbeddingEngine&) = delete;
  OnnxEmbeddingEngine& operator=(const OnnxEmbeddingEngine&) = delete;

  EmbeddingIdentity identity() const override;
  std::expected<std::vector<Vector>, EngineError> embed_batch(
      std::span<const std::string> texts, const std::atomic<bool>& cancel) override;
  std::expected<Vector, EngineError> embed_query(std::string_view text) override;
  void release_batch_session() override;
  std::optional<std::string> last_gpu_failure() const override;
  void reset_gpu_fallback() override;
  void set_batch_scope(std::string_view) override {}
  void set_query_request_id(std::string_view) override {}

  // One batch through the batch session (created here when there is none).
  std::expected<std::vector<Vector>, EngineError> run_embedding_batch(
      std::span<const std::string_view> texts);
  // `run_embedding_batch` over consecutive groups of at most 16 texts; the first error ends it.
  std::expected<std::vector<Vector>, EngineError> run_in_sub_batches(
      std::span<const std::string_view> texts);

  const onnx::LocalOnnxModel& model() const { return *model_; }
  // Batches have moved to the CPU after a GPU failure.
  bool gpu_fallback() const { return model_->gpu_failed.load(); }
  bool has_batch_session() const;

 private:
  bool batches_on_gpu() const;

  std::shared_ptr<onnx::LocalOnnxModel> model_;
  EmbeddingIdentity identity_;
  BatchSessionFactory factory_;
};

// Encodes the texts with special tokens; the tokenizer truncates each to its maximum length and
// pads the batch to its longest encoding. RAG_EMBEDDING_FAILED (retryable) when an encoding
// fails or the lengths differ.
std::expected<TokenBatch, EngineError> tokenize_batch(const tokenizer::Tokenizer& tokenizer,
                                                      std::span<const std::string_view> texts);

// Runs `session` on the batch and pools the first output ([rows, tokens, dimensions] last
// hidden states) into one unit vector per row. A wrong output shape or a failed run is
// RAG_EMBEDDING_FAILED (retryable); another width than the model's dimensions is
// RAG_EMBEDDING_DIM_MISMATCH; an empty, zero or non-finite pooled vector is
// RAG_EMBEDDING_FAILED (not retryable).
std::expected<std::vector<Vector>, EngineError> run_embedding_session(
    const onnx::LocalOnnxModel& model, const onnx::OnnxSession& session, const TokenBatch& batch);

// The vector divided by its L2 norm; RAG_EMBEDDING_FAILED (not retryable) when it is empty or
// its norm is at most the float epsilon (2^-23) or not finite.
std::expected<Vector, EngineError> normalize_unit(Vector vector);

// Loads the model folder (manifest, weight variant, tokenizer, query session) and wraps it in
// an engine. The loader's error codes pass through unchanged.
std::expected<std::shared_ptr<OnnxEmbeddingEngine>, EngineError> load_onnx_embedding_engine(
    const std::filesystem::path& folder, WeightPrecision wanted,
    std::string_view configured_adapter_id, const engine::EmbeddingResourcePlan& plan,
    BatchSessionFactory factory = {});

}  // namespace lorvex::embedding
