// The one-off check of an OpenAI-compatible embeddings endpoint that is not stored yet: does it
// answer, and how long are its vectors. The endpoint passes the same settings check as a stored
// provider (platform keywords and the provider URL policy) before anything is sent, and the
// request goes through the provider request layer with its address checks. The key is only
// placed in the request's credential; it is never part of an error or a log line.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "infra/catalog/engine_error.h"

namespace lorvex::embedding {

// The transport failure of a probe; the underlying text is dropped.
inline constexpr std::string_view kEmbeddingProbeFailed = "PROVIDER_TEST_FAILED";

struct EmbeddingProbe {
  std::string endpoint;  // sent exactly as given
  std::string model;
  std::uint64_t dimensions = 0;  // checked for range only; never compared with the answer
  std::string api_key;           // blank: no credential
};

// Sends {"model": ..., "input": ["连通性检测"]} and answers the length of the first vector.
// Failures: RAG_EMBEDDING_ENDPOINT_INVALID / RAG_EMBEDDING_CONFIG_INVALID (settings refused,
// nothing sent), PROVIDER_TEST_FAILED (no answer), RAG_EMBEDDING_RESPONSE_INVALID (a status
// outside 2xx, a body that is not JSON, no vector in the first element of "data").
std::expected<std::uint64_t, catalog::EngineError> probe_embedding_endpoint(
    const EmbeddingProbe& probe);

}  // namespace lorvex::embedding
