// The JSON records the document and import commands share: `DocumentSummary` (from a list row or
// a single summary read), `VersionEntry`, `BatchParseResult` with its items, `ScanItem`,
// `SavedVersion`, and the failure explanation the document list adds to a failed document.
//
// Absence rules: `updated_at` and `sync_checked_at` are omitted when absent; the ids, title,
// status and error of parse and scan items are written as null. Objects go to the page with
// their keys in sorted order (see the architecture notes); the page reads them by name.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/command_error.h"
#include "infra/library/directory_scan.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_sync_list.h"
#include "infra/library/parse_batch.h"
#include "infra/library/sync_entry.h"

namespace lorvex::gui {

nlohmann::json document_summary_json(const library::DocumentSyncRow& row);
nlohmann::json document_summary_json(const library::DocumentSyncEntry& entry);
nlohmann::json version_entry_json(const library::VersionSummary& version);
nlohmann::json version_list_json(std::span<const library::VersionSummary> versions);
nlohmann::json parse_item_json(const library::ParseOutcome& outcome);
nlohmann::json batch_parse_result_json(const library::BatchParseResult& batch);
nlohmann::json scan_item_json(const library::ScanItem& item);
nlohmann::json scan_items_json(std::span<const library::ScanItem> items);
// {"id", "version_no", "kind": "human_reviewed"}.
nlohmann::json saved_version_json(std::string_view id, std::int64_t version_no);

// Why a document is failed and what to do: none unless the status is exactly "failed"; the
// "unrecorded" reason without advice when no code was stored; none for a code that is not one of
// the 26 tokens.
struct DocumentFailure {
  LocalizedMessage reason;
  std::optional<LocalizedMessage> advice;
};
std::optional<DocumentFailure> document_failure(std::string_view status,
                                                const std::optional<std::string>& code);

}  // namespace lorvex::gui
