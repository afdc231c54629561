// The shared records of the document commands: see docs_records.h.
#include "gui/commands/docs_records.h"

#include <nlohmann/json.hpp>

#include "infra/common/json_text.h"
#include "infra/vault/vault_error.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

// Builds the JSON objects that the document, parse and scan commands return, and explains why a
// document failed. Both document_summary_json overloads pass their fields to this one function, so
// a list row and a sync entry come out with the same keys. The list and batch builders call the
// single-item builder for each element and keep the input order. The functions share no mutable
// state; document_failure reads the constant advice table below, indexed by the failure code.
json summary_json(const std::string& id, const std::string& title, const std::string& status,
                  const std::optional<std::string>& updated_at, const std::string& sync_state,
                  const std::optional<std::string>& sync_checked_at, const std::string& category,
                  const std::string& doc_kind) {
  json out = json::object();
  out["id"] = id;
  out["title"] = title;
  out["status"] = status;
  if (updated_at) out["updated_at"] = *updated_at;
  out["sync_state"] = sync_state;
  if (sync_checked_at) out["sync_checked_at"] = *sync_checked_at;
  out["category"] = category;
  out["doc_kind"] = doc_kind;
  return out;
}

// The advice category of each failure code, in code order.
constexpr std::string_view kFailureAdvice[vault::kImportFailureCodeCount] = {
    "unreadable",  "unreadable",  "unreadable",  "unreadable", "unsafe",   "unsafe",  "unsupported",
    "unsupported", "unsupported", "content",     "content",    "content",  "content", "content",
    "unsupported", "unsupported", "unsupported", "storage",    "storage",  "storage", "storage",
    "storage",     "storage",     "storage",     "lifecycle",  "lifecycle"};

// Changes only A to Z, whatever the locale: 'Q' is 81, and 81 - 65 + 97 gives 113, 'q'. Bytes
// outside that range, including those of multi-byte UTF-8 characters, pass through unchanged.
std::string ascii_lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

json document_summary_json(const library::DocumentSyncRow& row) {
  const auto& d = row.document;
  // The sync state and check time come from the row itself, the other fields from the document
  // inside it.
  return summary_json(d.id, d.title, d.content_status, d.updated_at, row.sync_state,
                      row.remote_checked_at, d.category_name, d.doc_kind);
}

json document_summary_json(const library::DocumentSyncEntry& e) {
  // Here push_status fills the place that sync_state has in the row overload, and the page sees it
  // under the key sync_state.
  return summary_json(e.id, e.title, e.content_status, e.updated_at, e.push_status,
                      e.sync_checked_at, e.category_name, e.doc_kind);
}

json version_entry_json(const library::VersionSummary& v) {
  return json{
      {"id", v.id}, {"version_no", v.version_no}, {"kind", v.kind}, {"created_at", v.created_at}};
}

json version_list_json(std::span<const library::VersionSummary> versions) {
  json out = json::array();
  for (const auto& v : versions) out.push_back(version_entry_json(v));
  return out;
}

json parse_item_json(const library::ParseOutcome& o) {
  json out = json::object();
  out["source_id"] = o.source_id;
  out["document_id"] = common::json_text_or_null(o.document_id);
  out["title"] = common::json_text_or_null(o.title);
  out["status"] = common::json_text_or_null(o.status);
  // Both arms are wrapped in json so that the conditional has a single type. A failure is written
  // as its code text, not as its number.
  out["error"] = o.failure ? json(std::string(vault::import_failure_code_text(o.failure->kind)))
                           : json(nullptr);
  out["skipped"] = o.skipped;
  return out;
}

json batch_parse_result_json(const library::BatchParseResult& batch) {
  json items = json::array();
  for (const auto& o : batch.outcomes) items.push_back(parse_item_json(o));
  json out = json::object();
  // The counters are copied from the batch, not recounted from the outcomes, so they agree with
  // items only as far as the batch itself does.
  out["total"] = batch.total;
  out["succeeded"] = batch.succeeded;
  out["draft_count"] = batch.draft;
  out["pending_ocr_count"] = batch.pending_ocr;
  out["failed"] = batch.failed;
  out["skipped"] = batch.skipped;
  out["items"] = std::move(items);
  return out;
}

json scan_item_json(const library::ScanItem& item) {
  json out = json::object();
  out["path"] = item.path;
  out["source_id"] = common::json_text_or_null(item.source_id);
  out["document_id"] = common::json_text_or_null(item.document_id);
  out["error"] = item.failure_code
                     ? json(std::string(vault::import_failure_code_text(*item.failure_code)))
                     : json(nullptr);
  // For a scan item, skipped means an unsupported file; parse items carry a skipped flag of their
  // own.
  out["skipped"] = item.unsupported;
  return out;
}

json scan_items_json(std::span<const library::ScanItem> items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(scan_item_json(item));
  return out;
}

json saved_version_json(std::string_view id, std::int64_t version_no) {
  // The kind is fixed here, so this record suits only a version saved as human_reviewed.
  return json{{"id", std::string(id)}, {"version_no", version_no}, {"kind", "human_reviewed"}};
}

std::optional<DocumentFailure> document_failure(std::string_view status,
                                                const std::optional<std::string>& code) {
  if (status != "failed") return std::nullopt;
  if (!code) return DocumentFailure{message_ref("gui.local_library.failure.unrecorded"), {}};
  // The text must be a known code before any key is built from it, because the enum value then
  // indexes the advice table. The enum therefore has to run from 0 in the table's order.
  const auto known = vault::import_failure_code_from_text(*code);
  if (!known) return std::nullopt;
  // The reason is specific to the code, the advice to its category. A code with value 4 takes the
  // fifth table entry, "unsafe", and so gets "diagnosis.category.unsafe.advice", while values 0 to
  // 3 share the "unreadable" advice.
  const std::string reason = "diagnosis." + ascii_lower_text(*code) + ".reason";
  const std::string advice =
      "diagnosis.category." + std::string(kFailureAdvice[static_cast<int>(*known)]) + ".advice";
  return DocumentFailure{message_ref(reason), message_ref(advice)};
}

}  // namespace lorvex::gui
