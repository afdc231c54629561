// The push chunks of a version, kept in `index_chunk` under the chunk format "lorvex-chunk-v1".
// A replacement swaps all chunks of a version in one immediate transaction, so a concurrent load
// sees either all old or all new chunks. The retrieval index keeps its own chunks elsewhere.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/push_chunks.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

using text::IndexChunk;

// The version's chunks by ascending ordinal (possibly none). A stored location that is not one
// JSON value loads as no location.
std::expected<std::vector<IndexChunk>, vault::VaultError> load_index_chunks(
    vault::Vault& vault, std::string_view version_id);

// Replaces the version's chunks by `chunks` (stored in the given order) and returns the chunk
// manifest hash over them, in that order.
std::expected<std::string, vault::VaultError> replace_index_chunks(
    vault::Vault& vault, std::string_view version_id, std::string_view version_fingerprint,
    std::span<const IndexChunk> chunks);

// The document's `doc_kind`; the database error "Query returned no rows" for an unknown id.
std::expected<std::string, vault::VaultError> read_doc_kind(vault::Vault& vault,
                                                            std::string_view document_id);

}  // namespace lorvex::library
