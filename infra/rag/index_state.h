// The embedding space the index works in, and how far the index of a space has come.
//
// A vault's sidecar may hold vectors of several spaces side by side; exactly one space (or none)
// is active, the one row of rag.rag_index_state with is_active = 1 (a partial unique index
// allows no second). Activation only moves that flag: vectors of other spaces stay under their
// own space id, so switching back needs no re-embedding, and chunks and keyword terms never
// depend on the space. Space ids are opaque here and compared byte for byte.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/rag/spaces.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::rag {

struct IndexState {
  std::string space_id;
  SpaceSourceKind source_kind = SpaceSourceKind::local;
  std::string model_id;
  std::uint64_t dimensions = 0;

  bool operator==(const IndexState&) const = default;
};

// The progress of the index for one space.
struct IndexCounts {
  std::uint64_t total_chunks = 0;       // chunks of the latest versions of indexable documents
  std::uint64_t indexed_chunks = 0;     // ... of them with a vector in the space
  std::uint64_t pending_documents = 0;  // latest versions still waiting for chunking
  std::uint64_t failed_documents = 0;   // latest versions whose job failed 5 or more times

  bool operator==(const IndexCounts&) const = default;
};

// "local" or "external", as stored.
std::string_view source_kind_text(SpaceSourceKind kind);

// The time expression every sidecar timestamp is written with.
inline constexpr std::string_view kSqlNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
// Only documents in these states are indexed and searched.
inline constexpr std::string_view kIndexableStatuses = "('draft','parsed')";
// Joins each document `d` with its latest version `v`.
inline constexpr std::string_view kLatestVersionJoinDocument =
    "JOIN document_version v ON v.document_id = d.id AND v.version_no = (SELECT MAX(version_no) "
    "FROM document_version WHERE document_id = d.id)";
// Keeps only chunks `c` of the latest version of their document `d`.
inline constexpr std::string_view kLatestVersionJoinChunk =
    "JOIN document_version v ON v.id = c.version_id AND v.version_no = (SELECT MAX(version_no) "
    "FROM document_version WHERE document_id = d.id)";
// A version whose chunking failed this many times is not tried again and counts as failed.
inline constexpr std::int64_t kMaxIndexAttempts = 5;

// The versions waiting for chunking: latest versions of indexable documents without chunks of
// the current chunker, without a succeeded job and without a job that failed 5 or more times
// (document id, title, version id, version number), least recently updated first. The text has
// no ordering and no limit; the runner appends them.
std::string chunking_candidates_sql();

// Makes `state` the only active space (one transaction). Re-activating the active space with the
// same dimensions writes nothing; a known space keeps its created_at.
std::expected<void, vault::VaultError> activate_index_space(vault::Vault& vault,
                                                            const IndexState& state);
// The active space, or none.
std::expected<std::optional<IndexState>, vault::VaultError> active_index_state(vault::Vault& vault);
std::expected<IndexCounts, vault::VaultError> compute_index_counts(vault::Vault& vault,
                                                                   std::string_view space_id);

}  // namespace lorvex::rag
