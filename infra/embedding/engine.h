// The two interfaces through which everything that needs text vectors or passage scores reaches
// a model: `EmbeddingEngine` (texts to unit-length vectors of one embedding space) and
// `RerankEngine` (scores of passages against a query), with the identity record every embedding
// engine carries and the settings of a remote embedding provider.
//
// Engines are shared, reference-counted handles (std::shared_ptr); the back end is released when
// the last holder drops its handle. Every operation may be called from any thread: back ends
// synchronise inside. Operations that concern only another back end do nothing (or answer none)
// on a back end they do not concern. Failures are `EngineError` values: an upper-case code with a
// retryable flag; a cancelled call is never retryable.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rag/spaces.h"
#include "infra/catalog/engine_error.h"

namespace lorvex::embedding {

using catalog::EngineError;

inline constexpr std::string_view kRagEmbeddingCancelled = "RAG_EMBEDDING_CANCELLED";
inline constexpr std::string_view kRagEmbeddingDimMismatch = "RAG_EMBEDDING_DIM_MISMATCH";

// The description of an embedding space. Vectors of two engines are comparable only when their
// space ids are equal.
struct EmbeddingIdentity {
  std::string space_id;
  std::string model_id;  // manifest model id (local) or configured model name (remote)
  std::uint64_t dimensions = 0;
  rag::SpaceSourceKind source_kind = rag::SpaceSourceKind::local;

  bool operator==(const EmbeddingIdentity&) const = default;
};

using Vector = std::vector<float>;

class EmbeddingEngine {
 public:
  virtual ~EmbeddingEngine() = default;

  // The same record for the engine's whole life.
  virtual EmbeddingIdentity identity() const = 0;
  // One vector per text, in text order, each of `dimensions` floats with unit L2 norm. An empty
  // list gives an empty list without any work. `cancel` is read between units of work; once it
  // is set the call ends with "RAG_EMBEDDING_CANCELLED".
  virtual std::expected<std::vector<Vector>, EngineError> embed_batch(
      std::span<const std::string> texts, const std::atomic<bool>& cancel) = 0;
  // One vector for a question (a back end may add its query prefix).
  virtual std::expected<Vector, EngineError> embed_query(std::string_view text) = 0;
  // Drops a lazily created batch session so that the next batch creates a fresh one.
  virtual void release_batch_session() = 0;
  // The code of the GPU failure that moved batches to the CPU, or none.
  virtual std::optional<std::string> last_gpu_failure() const = 0;
  // Clears the CPU-fallback flag and the last GPU failure.
  virtual void reset_gpu_fallback() = 0;
  // The text from which a back end derives the keys of its batch requests.
  virtual void set_batch_scope(std::string_view scope) = 0;
  // The attempt id of the next query requests.
  virtual void set_query_request_id(std::string_view request_id) = 0;
};

using SharedEmbeddingEngine = std::shared_ptr<EmbeddingEngine>;

struct RerankScores {
  std::vector<float> scores;      // one per passage, in passage order
  std::uint64_t token_count = 0;  // non-padding tokens the local reranker processed; 0 otherwise
};

class RerankEngine {
 public:
  virtual ~RerankEngine() = default;

  virtual std::string model_id() const = 0;
  virtual std::expected<RerankScores, EngineError> score_pairs(
      std::string_view query, std::span<const std::string> passages) = 0;
  // `score_pairs` with the token count dropped.
  virtual std::expected<std::vector<float>, EngineError> score_only(
      std::string_view query, std::span<const std::string> passages) = 0;
  // True while the local reranker runs on the GPU.
  virtual bool uses_gpu() const = 0;
  virtual std::optional<std::string> last_gpu_failure() const = 0;
  // The attempt id of the next calls.
  virtual void set_request_id(std::string_view request_id) = 0;
};

using SharedRerankEngine = std::shared_ptr<RerankEngine>;

// The active remote embedding provider, prepared from the provider configuration.
struct RemoteEmbeddingSettings {
  std::string provider_id;  // also the account name of its key in the credential store
  std::string endpoint;     // embeddings URL (unused for the platform)
  std::string model;
  std::uint64_t dimensions = 0;
  std::uint64_t timeout_secs = 0;
  bool platform = false;

  bool operator==(const RemoteEmbeddingSettings&) const = default;
};

}  // namespace lorvex::embedding
