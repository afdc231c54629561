// Hybrid retrieval over the in-memory index of an open vault: one question is scored by
// embedding similarity (dense) and by BM25 (keyword), the two ranked lists are fused by
// reciprocal rank, cut with the thresholds calibrated for the embedding space, joined with their
// chunk rows, optionally reordered by a reranker, and assembled into passages.
//
// The search never loads an engine: it uses the engines its caller holds (none when not loaded)
// and degrades to keyword results without a usable query vector. Errors are storage errors of
// the sidecar; engine failures only degrade the result.
//
// Concurrency: any number of searches may run at once. Locks are taken in the order index read
// lock, one cache mutex, vault connection mutex, and never in reverse. The index read lock is
// held from the scope mask to the candidate ids and released before the rows are fetched; the
// query-vector and chunk-row cache mutexes are held only for lookups and insertions, never
// during an engine call or a statement. A search alone runs its two stages as fork-join pairs on
// the data-parallel pool; once searches in flight fill half the cores, each keeps to its calling
// thread. Under the index read lock the dense scan goes through a shared pass over the vectors
// (RetrievalState::dense_scan), which serves concurrent searches together, is worked on by
// their own threads and takes no other lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rag/calibration.h"
#include "core/rag/fusion.h"
#include "core/rag/passages.h"
#include "infra/embedding/engine.h"
#include "infra/rag/flagged_scan.h"
#include "infra/rag/passage_assembly.h"
#include "infra/rag/retrieval_state.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::rag {

inline constexpr std::size_t kEmbeddingContextChars = 200;
inline constexpr std::size_t kRerankContextChars = 60;
inline constexpr std::size_t kDenseCandidates = 30;
inline constexpr std::size_t kSq8Prefilter = 100;
inline constexpr std::size_t kResultWithoutRerank = 20;
inline constexpr float kRerankRelaxation = 0.8f;
inline constexpr std::size_t kShortQueryChars = 17;
inline constexpr float kRerankFloorFraction = 0.7f;

struct RetrievalRequest {
  std::string query;
  std::vector<std::string> categories;  // empty: no category filter
  std::optional<std::string> context;   // recent conversation put before the query for engines
  std::optional<float> rerank_min_score;
  // The attempt id the query's embedding and rerank calls carry (a chat turn's is derived from
  // its request id); none: a fresh one.
  std::optional<std::string> request_id;
};

struct RetrievalResult {
  std::vector<ContextPassage> passages;
  std::optional<float> top_cosine;
  std::optional<float> top_bm25;
  std::uint64_t embed_ms = 0;
  std::uint64_t dense_ms = 0;
  std::uint64_t sparse_ms = 0;
  std::uint64_t fuse_ms = 0;
  std::uint64_t fetch_ms = 0;
  std::uint64_t rerank_ms = 0;
  bool no_hit = true;
  bool degraded = true;
  bool reranked = false;
  bool device_busy = false;
};

std::expected<RetrievalResult, vault::VaultError> memory_index_search(
    vault::Vault& vault, const embedding::SharedEmbeddingEngine& embedder,
    const embedding::SharedRerankEngine& reranker, RetrievalState& state,
    const RetrievalRequest& request);

// ---- steps of the search, exposed for their callers and tests ----

// The last `n` characters of a non-blank context, a line feed and the query; else the query.
std::string embedding_query_text(const RetrievalRequest& request, std::size_t n);

// The k best (slot, score) pairs over the eligible slots 0 .. n-1, score descending under the
// IEEE total order, ties by slot ascending. Up to 20,000 slots are scanned in one pass; larger
// scans are cut into blocks of 4,096 scored on the data-parallel pool, each keeping its k best.
std::vector<RankedScore> top_k_scan(std::size_t n, std::size_t k,
                                    const std::function<bool(std::uint32_t)>& eligible,
                                    const std::function<float(std::uint32_t)>& score);

// True when any byte is an ASCII letter or digit.
bool has_ascii_alnum(std::string_view text);

// Candidates with a keyword score, or whose dense score reaches `min_cosine`; order kept.
std::vector<FusedHit> drop_weak_dense(std::vector<FusedHit> candidates, float min_cosine);

// Hits whose score (by position) reaches `minimum`; NaN scores and hits without a score dropped.
std::vector<RetrievalHit> apply_rerank_scores(std::vector<RetrievalHit> hits,
                                              std::span<const float> scores, float minimum);
// Stable sort by score descending (IEEE total order).
void sort_hits_by_rerank(std::vector<RetrievalHit>& hits);
std::vector<RetrievalHit> retain_rerank_floor(std::vector<RetrievalHit> hits, float floor);

// Adapts the rerank pool from one rerank's time per token (see the tuner of RetrievalState).
void tune_rerank_pool(RetrievalState& state, double elapsed_ms, std::uint64_t tokens,
                      std::size_t passages, bool device_busy, bool succeeded);

// Chunk rows by id through the state's row cache; rows the sidecar no longer holds are skipped,
// a repeated id yields its row once.
std::expected<std::vector<std::shared_ptr<const ChunkRow>>, vault::VaultError> fetch_chunk_rows(
    vault::Vault& vault, RetrievalState& state, std::span<const std::string> ids);

}  // namespace lorvex::rag
