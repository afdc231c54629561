// From the ranked hits of one search to the passages a prompt shows: hits are capped per
// document (6 hits, and 3000 estimated tokens of table-like hits), neighbouring hits of one
// document whose byte ranges touch or overlap are merged into one passage, and the best 12
// passages are kept.
//
// Invariants of every passage: start_byte <= end_byte, and its content is the text of its hits
// joined without repeating the overlapped bytes, so it equals the version text over its range
// whenever the hits did.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/rag/passages.h"

namespace lorvex::rag {

inline constexpr std::size_t kMaxPassages = 12;
inline constexpr std::size_t kMaxHitsPerDocument = 6;
inline constexpr std::uint64_t kMaxTableTokensPerDocument = 3000;

// A fused candidate joined with its chunk row.
struct RetrievalHit {
  std::string id;  // the chunk id
  std::string document_id;
  std::string version_id;
  std::string title;
  std::string heading_path;  // empty when the chunk has none
  std::string context;       // the table header of a table chunk; empty otherwise
  std::string text;          // the decoded chunk content
  std::int64_t ordinal = 0;
  std::int64_t start_byte = 0;
  std::int64_t end_byte = 0;
  std::optional<float> dense;
  std::optional<float> sparse;
  std::uint32_t slot = 0;
  float score = 0.0f;  // the fused score, or the rerank score after reranking
};

// A hit carries table data: it has a context, or most of its non-empty lines begin with "|".
bool is_table_like_hit(const RetrievalHit& hit);

std::vector<ContextPassage> assemble_passages(std::vector<RetrievalHit> hits);

}  // namespace lorvex::rag
