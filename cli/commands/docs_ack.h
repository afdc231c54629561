// `docs ack <vault> <doc_id>`: confirms the parser warnings of a document's latest version by
// writing a new "human_reviewed" version with the same text and assets whose warnings carry the
// "ACKNOWLEDGED:" mark. Versions are immutable, so the acknowledged version itself never
// changes; a run that has nothing to confirm writes nothing.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "infra/vault/vault_error.h"

namespace lorvex::cli::commands {

inline constexpr std::string_view kAcknowledgedPrefix = "ACKNOWLEDGED:";

// The quality JSON text with every unmarked warning string marked, and how many were marked;
// an integrity error for text that is not JSON. Zero marked means nothing to confirm.
struct AcknowledgedQuality {
  std::string quality;
  std::size_t marked = 0;
};
std::expected<AcknowledgedQuality, vault::VaultError> acknowledge_warnings(
    std::string_view quality);

int docs_ack(std::span<const std::string> arguments);

}  // namespace lorvex::cli::commands
