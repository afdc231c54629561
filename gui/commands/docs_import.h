// The scan, parse and import commands: docs_scan, docs_parse, docs_parse_sources,
// docs_parse_all and docs_import, with the worker-count rule they share and the seam through
// which the classification family classifies what an import parsed.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"

namespace lorvex::gui {

// The parse worker count: the given count; else `process.jobs` of the configuration when set
// (an unreadable configuration counts as unset); else the processor count, at most 256 (4 when
// the system reports none). A count outside 1..256 is INVALID_INPUT.
std::expected<std::size_t, CommandError> resolve_parse_jobs(std::optional<std::int64_t> jobs);

// Classifies documents for an import with `autoClassify` (overwrite false): the result record,
// or the error whose code the import reports. Until the classification family installs its
// own, the answer is the COMMAND_NOT_BUILT record of "docs_classify".
using ImportClassifier = std::function<std::expected<nlohmann::json, CommandError>(
    const AppState& state, const std::vector<std::string>& document_ids,
    const std::optional<std::string>& confirmation_id)>;
void install_import_classifier(ImportClassifier classifier);

// Makes every document format of the build parseable by the import and parse commands (as in
// the command-line program); the handler table does it before the dispatcher gets the handlers.
void install_document_parsers();

}  // namespace lorvex::gui
