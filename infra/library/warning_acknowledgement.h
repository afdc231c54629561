// Acknowledging the warnings of a document's newest version. Versions are immutable, so the
// acknowledgement is a new "human_reviewed" version with the same text and assets whose quality
// record carries every warning string behind the "ACKNOWLEDGED:" mark; the acknowledged version
// itself never changes. A run with nothing to confirm writes nothing.
//
// Refusals (invalid operations): "VERSION_NOT_FOUND" (the version is not one of the document's),
// "ACK_NOT_LATEST_VERSION", "ACK_NOTHING_TO_CONFIRM"; a quality record that is not JSON is the
// integrity error "invalid quality metadata". The new version and its copied assets are written
// in one transaction, so a failure leaves no version without its assets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// The quality JSON text with every unmarked warning string marked, and how many were marked;
// the integrity error for text that is not JSON. Keys come out in byte order, compact.
struct AcknowledgedQuality {
  std::string quality;
  std::size_t marked = 0;
};
std::expected<AcknowledgedQuality, vault::VaultError> acknowledge_warnings(
    std::string_view quality);

// (new version id, new version number).
std::expected<std::pair<std::string, std::int64_t>, vault::VaultError> acknowledge_version_warnings(
    vault::Vault& vault, std::string_view document_id, std::string_view version_id);

}  // namespace lorvex::library
