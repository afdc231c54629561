// Eligibility report. This layer can only make a report stricter: it sets `passed` to false and
// the eligibility to "needs_review", never the other way round.
#include "infra/library/version_eligibility.h"

#include <algorithm>

#include "infra/library/document_reads.h"
#include "infra/library/version_view.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

// Builds the quality result for a candidate text. A recursive query finds the version to compare
// with, the general gate produces the first result, and two further passes, over the kept assets
// and over the newest version's warnings, can only add findings. Each finding goes through
// needs_review, so the pass flag and the eligibility change together.
void needs_review(QualityGateResult& r) {
  r.passed = false;
  r.eligibility = "needs_review";
}

}  // namespace

std::expected<QualityGateResult, VaultError> build_eligibility_report(
    vault::Vault& vault, std::string_view document_id, std::string_view base_version_id,
    std::string_view candidate, std::span<const VersionAssetInput> kept_assets) {
  std::optional<std::string> origin;
  {
    // Scoped so that the lock is released before read_version_markdown and read_version, which
    // take the vault themselves.
    auto db = vault.lock_db();
    // The walk starts at the base version itself, so a 'parsed' base is its own origin. The
    // document filter applies to the result, not to the walk up the parents.
    auto r = db->query_optional_text(
        "WITH RECURSIVE ancestry AS (SELECT id,parent_version_id,document_id,kind FROM "
        "document_version WHERE id=?1 UNION ALL SELECT v.id,v.parent_version_id,v.document_id,"
        "v.kind FROM document_version v JOIN ancestry a ON v.id=a.parent_version_id) SELECT id "
        "FROM ancestry WHERE document_id=?2 AND kind='parsed' LIMIT 1",
        base_version_id, document_id);
    if (!r) return std::unexpected(VaultError::database(std::move(r.error())));
    origin = std::move(*r);
  }
  auto reference = read_version_markdown(vault, origin ? *origin : std::string(base_version_id));
  if (!reference) return std::unexpected(std::move(reference.error()));

  QualityGateResult report = quality::quality_gate(*reference, candidate);
  for (const VersionAssetInput& asset : kept_assets) {
    // Compared as exact text: "{}" and "null" are the two forms that count as no location.
    const bool located = asset.source_location != "{}" && asset.source_location != "null";
    // A plain substring search for the asset's name anywhere in the candidate.
    const bool referenced = candidate.find(asset.name) != std::string_view::npos;
    if (located && referenced) continue;
    needs_review(report);
    // A located but unreferenced asset gives a warning; a missing location gives an error, even if
    // the text names the asset. The lists grow per asset, whereas source_location_gap keeps the
    // message of the last one.
    if (located) {
      report.warnings.push_back("UNREFERENCED_MEDIA_ASSET:" + asset.name);
      report.checks.source_location_gap = {false, "未在正文中引用素材: " + asset.name};
    } else {
      report.errors.push_back("ASSET_REFERENCE_OR_LOCATION_MISSING");
      report.checks.source_location_gap = {false, "asset reference or source location missing"};
    }
  }

  // No version number means the newest version, which need not be the base version.
  auto latest = read_version(vault, document_id, std::nullopt);
  if (!latest) return std::unexpected(std::move(latest.error()));
  auto has = [&](std::string_view code) {
    return std::find(latest->warnings.begin(), latest->warnings.end(), code) !=
           latest->warnings.end();
  };
  // A gap outranks truncation: with both codes present only SOURCE_LOCATION_GAP is added, as an
  // error.
  if (has("SOURCE_LOCATION_GAP")) {
    needs_review(report);
    report.errors.push_back("SOURCE_LOCATION_GAP");
  } else if (has("SOURCE_TRUNCATED")) {
    needs_review(report);
    report.warnings.push_back("SOURCE_TRUNCATED");
  }
  return report;
}

}  // namespace lorvex::library
