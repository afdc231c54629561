// Giving back the retained originals of imported files that nothing needs any more.
//
// A source is releasable when it still retains its original, is not an image, has been parsed,
// and no document made from it is 'discovered', 'pending_ocr' or 'failed'. The plan only reads.
// The apply clears the retention flag of every releasable source in one "BEGIN IMMEDIATE"
// transaction (a failure before the commit changes nothing and deletes no file), then removes the
// blob files that lost their last reference, drops the document caches and compacts. After the
// commit the flags stay cleared even when the compaction fails.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "infra/maintenance/compaction.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::maintenance {

// The releasable-source condition, to follow "WHERE " on `source s`.
inline constexpr std::string_view kReleasableSourceCondition =
    "s.original_retained = 1 AND s.media_type NOT LIKE 'image/%' AND EXISTS(SELECT 1 FROM "
    "parsed_source p WHERE p.source_id = s.id) AND NOT EXISTS(SELECT 1 FROM local_document_source "
    "l JOIN local_document d ON d.id = l.document_id WHERE l.source_id = s.id AND "
    "d.content_status IN ('discovered','pending_ocr','failed'))";

struct OriginalsReleasePlan {
  std::uint64_t source_count = 0;
  std::uint64_t reclaimable_bytes = 0;  // the recorded sizes of their originals
};

struct OriginalsReleaseResult {
  std::uint64_t sources_released = 0;
  // The compaction's figures, with `bytes_before` measured before the release.
  CompactionReport compact;
};

std::expected<OriginalsReleasePlan, vault::VaultError> plan_original_release(vault::Vault& vault);
std::expected<OriginalsReleaseResult, vault::VaultError> release_originals(vault::Vault& vault);

}  // namespace lorvex::maintenance
