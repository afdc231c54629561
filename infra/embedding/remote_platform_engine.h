// The embedding back end of the maker's platform relay ("/api/v1/lorvex/platform/embeddings"),
// reached through the connected account's session.
//
// Requests are idempotent by attempt id: a batch chunk derives a key from the batch scope (the
// document being indexed), its number and its texts, and the session's request journal gives
// the same attempt id for the same key, so a chunk sent again after a crash is recognised by
// the platform. When the platform answers that an attempt was already completed, the chunk is
// sent once more under a fresh attempt id. Every failed attempt leaves one line in "lorvex.log".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/embedding/engine.h"

namespace lorvex::embedding {

// "index:" and the BLAKE3 hex digest of the scope, the chunk number (8 bytes little-endian) and
// each text preceded by a 0x00 byte.
std::string platform_batch_key(std::string_view scope, std::uint64_t chunk_no,
                               std::span<const std::string> texts);

class PlatformEmbeddingEngine final : public EmbeddingEngine {
 public:
  // The identity and catalogue id come from the engine selection (the account's catalogue).
  PlatformEmbeddingEngine(EmbeddingIdentity identity, std::string catalog_id,
                          std::uint64_t dimensions);

  EmbeddingIdentity identity() const override { return identity_; }
  std::expected<std::vector<Vector>, EngineError> embed_batch(
      std::span<const std::string> texts, const std::atomic<bool>& cancel) override;
  // One request under the stored query request id (or a fresh UUID); no retry.
  std::expected<Vector, EngineError> embed_query(std::string_view text) override;
  void release_batch_session() override {}
  std::optional<std::string> last_gpu_failure() const override { return std::nullopt; }
  void reset_gpu_fallback() override {}
  void set_batch_scope(std::string_view scope) override;
  void set_query_request_id(std::string_view request_id) override;

  const std::string& catalog_id() const { return catalog_id_; }

 private:
  std::expected<std::vector<Vector>, EngineError> platform_embedding_worker(
      std::size_t chunk_no, std::span<const std::string> texts);

  EmbeddingIdentity identity_;
  std::string catalog_id_;
  std::uint64_t dimensions_;
  mutable std::mutex scope_mutex_;
  std::optional<std::string> batch_scope_;
  mutable std::mutex query_id_mutex_;
  std::optional<std::string> query_request_id_;
};

}  // namespace lorvex::embedding
