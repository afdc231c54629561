// The cleaning quality gate: see clean_gate.h.
#include "infra/processing/clean_gate.h"

#include <nlohmann/json.hpp>

#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/library/remote_sync_state.h"
#include "infra/library/version_warnings.h"
#include "infra/library/version_writer.h"

namespace lorvex::processing {
namespace {

using nlohmann::json;
using vault::db_error;

// Judges a cleaned text and either files it as a new version or marks its task failed.
// commit_cleaned_text drives the path: it lists the input version's assets, hands them to
// evaluate_candidate_quality, which gets its reference text from reference_for and adds its own
// findings to the core gate's result, and then branches on the errors list alone. Failures travel
// as CleanError values made by the static makers, and the debug functions render them as text with
// strings quoted as in JSON.
std::string debug_text(std::string_view text) { return json(std::string(text)).dump(); }

std::string check_debug(const quality::CheckStatus& c) {
  return std::string("CheckStatus {passed: ") + (c.passed ? "true" : "false") +
         ", details: " + debug_text(c.details) + "}";
}

std::string list_debug(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(items[i]);
  }
  return out + "]";
}

// The output resembles JSON but cannot be parsed as such: type names and keys stand bare, and only
// the text values are quoted.
std::string report_debug(const quality::QualityGateResult& r) {
  const auto& c = r.checks;
  return "QualityGateResult {policyVersion: " + debug_text(r.policy_version) +
         ", passed: " + (r.passed ? "true" : "false") +
         ", eligibility: " + debug_text(r.eligibility) +
         ", checks: QualityChecks {markdownStructure: " + check_debug(c.markdown_structure) +
         ", effectiveContent: " + check_debug(c.effective_content) +
         ", sourceLocationGap: " + check_debug(c.source_location_gap) +
         ", factSpans: " + check_debug(c.fact_spans) +
         ", headerFooterNoise: " + check_debug(c.header_footer_noise) +
         ", tableCodeDensity: " + check_debug(c.table_code_density) +
         ", lengthBoundary: " + check_debug(c.length_boundary) +
         "}, warnings: " + list_debug(r.warnings) + ", errors: " + list_debug(r.errors) + "}";
}

// The reference Markdown and the input version's warnings.
struct ReferenceText {
  std::string markdown;
  std::vector<std::string> input_warnings;
};

// The warnings come from the input version itself, the text from its nearest parsed ancestor. For
// a chain parsed P, cleaned A, cleaned B with B as input, the walk visits B, A and P and returns
// P's text, so repeated cleaning is not measured against an earlier cleaning.
std::expected<ReferenceText, VaultError> reference_for(Vault& vault, std::string_view document_id,
                                                       std::string_view input_version_id) {
  std::optional<std::string> parsed_id;
  std::vector<std::string> warnings;
  {
    // The enclosing block releases the database lock before read_version_markdown is called on the
    // same vault.
    auto db = vault.lock_db();
    sqlite::Connection& conn = db.conn();
    auto quality =
        conn.query_text("SELECT quality FROM document_version WHERE id = ?1 AND document_id = ?2",
                        input_version_id, document_id);
    if (!quality) return std::unexpected(db_error(std::move(quality.error())));
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object;
    // the version then simply has no warnings.
    const json q = json::parse(*quality, nullptr, false);
    if (q.is_object()) {
      if (auto it = q.find("warnings"); it != q.end()) {
        warnings = library::normalize_quality_warnings(*it);
      }
    }
    // Walk up the parents of the same document to the nearest parsed version (a cycle cannot
    // exist: versions are immutable and a parent is older than its child; still bounded).
    std::optional<std::string> at = std::string(input_version_id);
    for (int hops = 0; at && hops < 10000; ++hops) {
      auto row = conn.query_row(
          "SELECT kind, parent_version_id FROM document_version WHERE id = ?1 AND document_id = "
          "?2",
          *at, document_id);
      if (!row) {
        // A parent that is absent or belongs to another document ends the walk without an error,
        // and the input version serves as the reference.
        if (row.error().kind == sqlite::ErrorKind::NoRows) break;
        return std::unexpected(db_error(std::move(row.error())));
      }
      auto kind = row->get_text(0);
      auto parent = row->get_optional_text(1);
      if (!kind) return std::unexpected(db_error(std::move(kind.error())));
      if (!parent) return std::unexpected(db_error(std::move(parent.error())));
      if (*kind == "parsed") {
        parsed_id = *at;
        break;
      }
      // A version without a parent empties `at`, which ends the loop.
      at = *parent;
    }
  }
  auto markdown =
      library::read_version_markdown(vault, parsed_id ? *parsed_id : std::string(input_version_id));
  if (!markdown) return std::unexpected(markdown.error());
  return ReferenceText{std::move(*markdown), std::move(warnings)};
}

// Unparsable text, null and an empty object count as no location. Any other JSON value counts as
// one, even an empty array.
bool has_location(std::string_view location) {
  const json v = json::parse(location, nullptr, false);
  if (v.is_discarded() || v.is_null()) return false;
  if (v.is_object() && v.empty()) return false;
  return true;
}

// The code must be the whole warning or be followed by a colon and details: "SOURCE_TRUNCATED:x"
// matches SOURCE_TRUNCATED, "SOURCE_TRUNCATED_X" does not.
bool has_warning(const std::vector<std::string>& warnings, std::string_view code) {
  for (const auto& w : warnings) {
    if (w == code || (w.starts_with(code) && w.size() > code.size() && w[code.size()] == ':')) {
      return true;
    }
  }
  return false;
}

// Changes the verdict and the flag together so that they cannot disagree; the finding itself is
// added by the caller.
void needs_review(quality::QualityGateResult& r) {
  r.eligibility = "needs_review";
  r.passed = false;
}

}  // namespace

std::string_view provider_protocol_error_name(ProviderProtocolError e) {
  switch (e) {
    case ProviderProtocolError::EmptyModel:
      return "EmptyModel";
    case ProviderProtocolError::InvalidAsset:
      return "InvalidAsset";
    case ProviderProtocolError::TooLarge:
      return "TooLarge";
    // Leaves the switch for the final return, so a value outside the enumeration is also named
    // InvalidResponse.
    case ProviderProtocolError::InvalidResponse:
      break;
  }
  return "InvalidResponse";
}

// Each maker sets the kind and only the payload that belongs to it; the other fields keep their
// defaults, so readers must look at `kind` first.
CleanError CleanError::of_vault(VaultError e) {
  CleanError out;
  out.kind = Kind::Vault;
  out.vault = std::move(e);
  return out;
}

CleanError CleanError::of_protocol(ProviderProtocolError p) {
  CleanError out;
  out.kind = Kind::Protocol;
  out.protocol = p;
  return out;
}

// Meant for the kinds whose payload is `text`. With Vault, Protocol or QualityGateFailed the text
// would be stored, but clean_error_debug would not print it.
CleanError CleanError::of_text(Kind kind, std::string text) {
  CleanError out;
  out.kind = kind;
  out.text = std::move(text);
  return out;
}

CleanError CleanError::gate_failed(quality::QualityGateResult report) {
  CleanError out;
  out.kind = Kind::QualityGateFailed;
  out.report = std::move(report);
  return out;
}

std::string clean_error_debug(const CleanError& e) {
  switch (e.kind) {
    case CleanError::Kind::Vault:
      // A default-constructed error has this kind and no payload; it prints as empty parentheses.
      return "Vault(" + (e.vault ? debug_text(fmt_vault_error(*e.vault)) : std::string()) + ")";
    case CleanError::Kind::Protocol:
      return "Protocol(" + std::string(provider_protocol_error_name(e.protocol)) + ")";
    case CleanError::Kind::EndpointBlocked:
      return "EndpointBlocked(" + debug_text(e.text) + ")";
    case CleanError::Kind::Network:
      return "Network(" + debug_text(e.text) + ")";
    case CleanError::Kind::QualityGateFailed:
      return "QualityGateFailed(" + (e.report ? report_debug(*e.report) : std::string()) + ")";
    case CleanError::Kind::InvalidDocument:
      return "InvalidDocument(" + debug_text(e.text) + ")";
    case CleanError::Kind::ModelUnavailable:
      return "ModelUnavailable(" + debug_text(e.text) + ")";
    case CleanError::Kind::Prompt:
      break;
  }
  return "Prompt(" + debug_text(e.text) + ")";
}

// The vault checks only tighten the core result: they add findings and lower the verdict, and
// nothing here restores `passed` or removes an entry. Whether a finding is an error or a warning
// matters to commit_cleaned_text, which refuses to store on errors only.
std::expected<quality::QualityGateResult, VaultError> evaluate_candidate_quality(
    Vault& vault, std::string_view document_id, std::string_view input_version_id,
    std::string_view candidate, const std::vector<library::VersionAsset>& assets) {
  auto reference = reference_for(vault, document_id, input_version_id);
  if (!reference) return std::unexpected(reference.error());
  quality::QualityGateResult r = quality::quality_gate(reference->markdown, candidate);
  for (const auto& asset : assets) {
    // The location is tested first, so an asset without one is an error even when the candidate
    // mentions it, and each asset yields at most one finding.
    if (!has_location(asset.source_location)) {
      r.errors.emplace_back("ASSET_REFERENCE_OR_LOCATION_MISSING");
      // There is one status for all assets, so with several findings the last asset's details
      // remain here, while the errors and warnings lists keep an entry for each.
      r.checks.source_location_gap = {false, "asset reference or source location missing"};
      needs_review(r);
    } else if (candidate.find(asset.name) == std::string_view::npos &&
               candidate.find(asset.id) == std::string_view::npos) {
      // Either the name or the id, anywhere in the candidate, would have counted as a reference.
      r.warnings.push_back("UNREFERENCED_MEDIA_ASSET:" + asset.name);
      r.checks.source_location_gap = {false, "未在正文中引用素材: " + asset.name};
      needs_review(r);
    }
  }
  // A gap takes precedence: when the input carries both warnings, only the gap is added here.
  if (has_warning(reference->input_warnings, "SOURCE_LOCATION_GAP")) {
    r.errors.emplace_back("SOURCE_LOCATION_GAP");
    needs_review(r);
  } else if (has_warning(reference->input_warnings, "SOURCE_TRUNCATED")) {
    r.warnings.emplace_back("SOURCE_TRUNCATED");
    needs_review(r);
  }
  return r;
}

std::string stored_quality_record(const quality::QualityGateResult& report) {
  quality::QualityGateResult stored = report;
  // Works on a copy, so the caller's report keeps its errors. commit_cleaned_text gets here only
  // with an empty list, where clearing changes nothing.
  stored.errors.clear();
  return quality::quality_gate_result_to_json(stored);
}

// The task is finished last, so one marked "succeeded" names a version that is already stored, has
// its assets and has had the document's pushes marked.
std::expected<CleanOutcome, CleanError> commit_cleaned_text(Vault& vault,
                                                            std::string_view document_id,
                                                            std::string_view input_version_id,
                                                            std::string_view task_id,
                                                            std::string_view candidate) {
  auto assets = library::list_version_assets(vault, input_version_id);
  if (!assets) return std::unexpected(CleanError::of_vault(assets.error()));
  auto report =
      evaluate_candidate_quality(vault, document_id, input_version_id, candidate, *assets);
  if (!report) return std::unexpected(CleanError::of_vault(report.error()));
  // Only errors block. A candidate that merely leaves an asset unmentioned is stored with
  // eligibility needs_review, and its task succeeds with quality_gate_warning.
  if (!report->errors.empty()) {
    // The task is closed before the report is returned; if closing it fails, the caller receives
    // that vault error in place of the gate's report.
    if (auto f = finish_processing_task(vault, task_id, "failed", std::nullopt,
                                        std::string("QUALITY_GATE_FAILED"));
        !f) {
      return std::unexpected(CleanError::of_vault(f.error()));
    }
    return std::unexpected(CleanError::gate_failed(std::move(*report)));
  }
  // The number is taken inside the write's own transaction (the highest number + 1), so a
  // pruned history never hands out a number twice.
  const std::string version_id = common::new_uuid_v4();
  // The id is generated before the write because the asset copy, the task and the outcome all
  // refer to it.
  auto added = library::add_document_version(vault, version_id, document_id, "ai_cleaned",
                                             std::string(input_version_id), candidate,
                                             stored_quality_record(*report), {});
  if (!added) return std::unexpected(CleanError::of_vault(added.error()));
  if (auto copied = library::copy_version_assets(vault, input_version_id, version_id); !copied) {
    return std::unexpected(CleanError::of_vault(copied.error()));
  }
  if (auto m = library::mark_push_modified(vault, document_id); !m) {
    return std::unexpected(CleanError::of_vault(m.error()));
  }
  // Both conditions are needed: a result rated "clean" that still carries a warning is recorded
  // with quality_gate_warning.
  const bool clean = report->eligibility == "clean" && report->warnings.empty();
  if (auto f = finish_processing_task(
          vault, task_id, "succeeded", version_id,
          clean ? std::nullopt : std::optional<std::string>("quality_gate_warning"));
      !f) {
    return std::unexpected(CleanError::of_vault(f.error()));
  }
  return CleanOutcome{version_id, std::move(*report)};
}

}  // namespace lorvex::processing
