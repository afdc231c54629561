// `docs ack <vault> <doc_id>`: confirms the parser warnings of a document's latest version by
// writing a new "human_reviewed" version with the same text and assets whose warnings carry the
// "ACKNOWLEDGED:" mark. Versions are immutable, so the acknowledged version itself never
// changes; a run that has nothing to confirm writes nothing.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "infra/library/warning_acknowledgement.h"
#include "infra/library/warning_presentation.h"
#include "infra/vault/vault_error.h"

namespace lorvex::cli::commands {

using library::acknowledge_warnings;
using library::AcknowledgedQuality;

int docs_ack(std::span<const std::string> arguments);

}  // namespace lorvex::cli::commands
