// What the two remote embedding back ends share: the check of the remote settings that also
// names their embedding space, the reading of an embeddings reply, and the parallel batch
// scheme.
//
// A batch is cut into chunks of at most 16 texts that at most 3 worker threads (living only for
// the call) send one at a time; results keep the order of the texts whatever order the chunks
// finish in. The first failing chunk decides the batch's error and stops the others from taking
// new chunks; a cancelled batch returns only the cancellation.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/embedding/engine.h"

namespace lorvex::embedding {

inline constexpr std::string_view kRagEmbeddingConfigInvalid = "RAG_EMBEDDING_CONFIG_INVALID";
inline constexpr std::string_view kRagEmbeddingEndpointInvalid = "RAG_EMBEDDING_ENDPOINT_INVALID";
inline constexpr std::string_view kRagEmbeddingLoginRequired = "RAG_EMBEDDING_LOGIN_REQUIRED";
inline constexpr std::string_view kRagEmbeddingRequestFailed = "RAG_EMBEDDING_REQUEST_FAILED";
inline constexpr std::string_view kRagEmbeddingResponseInvalid = "RAG_EMBEDDING_RESPONSE_INVALID";
inline constexpr std::string_view kRagEmbeddingFailed = "RAG_EMBEDDING_FAILED";

inline constexpr std::size_t kRemoteChunkTexts = 16;
inline constexpr std::size_t kRemoteWorkers = 3;
inline constexpr std::uint64_t kRemoteMaxDimensions = 4096;

// Checks the settings and derives the embedding space they name. Platform settings need a model
// and 1 to 4096 dimensions. Other settings need an endpoint that, on a local or private host,
// begins with "http://" or "https://" and otherwise passes the provider URL policy
// (RAG_EMBEDDING_ENDPOINT_INVALID), a model, 1 to 4096 dimensions and a non-zero timeout
// (RAG_EMBEDDING_CONFIG_INVALID). No error is retryable.
std::expected<EmbeddingIdentity, EngineError> validate_embedding_endpoint(
    const RemoteEmbeddingSettings& settings);

// Reads an embeddings reply: "data" must hold exactly `expected_count` elements, each with an
// "embedding" array of `expected_dimensions` numbers. Elements go to the position of their
// "index" when every element has a distinct non-negative integer index below the count, else to
// their array position. Vectors come back with unit length; a zero or non-finite vector fails
// with RAG_EMBEDDING_FAILED, a wrong length with RAG_EMBEDDING_DIM_MISMATCH, anything else
// malformed with RAG_EMBEDDING_RESPONSE_INVALID.
std::expected<std::vector<Vector>, EngineError> parse_embedding_response(
    std::string_view body, std::size_t expected_count, std::size_t expected_dimensions);

// Scales a vector to unit length; RAG_EMBEDDING_FAILED when its norm (in 32-bit floats) is not
// above the float epsilon or not finite.
std::expected<void, EngineError> normalize_vector(Vector& v);

// Consecutive chunks of at most `size` texts.
std::vector<std::span<const std::string>> split_into_chunks(std::span<const std::string> texts,
                                                            std::size_t size = kRemoteChunkTexts);

// Sends one chunk (its number counting from 0, its texts) and returns one vector per text.
using ChunkSender = std::function<std::expected<std::vector<Vector>, EngineError>(
    std::size_t chunk_no, std::span<const std::string> texts)>;

// The shared state of one parallel job, owned by the caller for the job's duration. Batches are
// taken by an atomic counter, results land in their batch's slot, and the first error stops the
// job (a worker finishes the batch it is sending, then takes no more).
struct EmbedJobState {
  std::vector<std::span<const std::string>> batches;
  const ChunkSender* send = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::atomic<std::size_t> next_batch{0};
  std::atomic<bool> stop{false};
  std::mutex results_mutex;
  std::vector<std::vector<Vector>> results;  // one slot per batch
  std::mutex error_mutex;
  std::optional<EngineError> first_error;
};

// One worker's loop over a job: takes batches until none is left, the stop flag is seen, or it
// stored an error (RAG_EMBEDDING_CANCELLED when the cancel flag was set before a batch).
void embed_batch_worker(EmbedJobState& state);

// The parallel batch scheme above; no texts give an empty result without any request.
std::expected<std::vector<Vector>, EngineError> embed_in_chunks(std::span<const std::string> texts,
                                                                const std::atomic<bool>& cancel,
                                                                const ChunkSender& send);

}  // namespace lorvex::embedding
