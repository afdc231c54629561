// Reviewed saves. The version number comes from the one version writer, inside its own write
// transaction, so two saves of one document at the same moment cannot collide on a number.
#include "infra/library/reviewed_version.h"

#include <algorithm>

#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/library/remote_sync_state.h"
#include "infra/library/version_assets.h"
#include "infra/library/version_eligibility.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

// The save runs as a chain of separate steps: check the base, gather its assets, build the report,
// check the document, write the version, then outdate pushes. The connection lock is taken in
// short blocks and is not held across the whole chain.
std::expected<std::pair<std::string, std::int64_t>, VaultError> save_reviewed_version(
    vault::Vault& vault, std::string_view document_id, std::string_view base_version_id,
    std::string_view markdown, std::vector<VersionAssetInput> new_assets,
    std::span<const std::string> removed_asset_names, const VersionWriteGuard& guard) {
  {
    auto db = vault.lock_db();
    // Matching both ids in one query means a version that exists but belongs to another document
    // is reported as VERSION_NOT_FOUND, just like an unknown id.
    auto n = db->query_int64(
        "SELECT EXISTS(SELECT 1 FROM document_version WHERE id = ?1 AND document_id = ?2)",
        base_version_id, document_id);
    if (!n) return std::unexpected(db_error(std::move(n.error())));
    if (*n == 0) return std::unexpected(VaultError::invalid_operation("VERSION_NOT_FOUND"));
  }
  // The lock block above has closed by now; this call and the report builder receive the vault,
  // not the connection.
  auto base_assets = list_version_assets(vault, base_version_id);
  if (!base_assets) return std::unexpected(std::move(base_assets.error()));
  std::vector<VersionAssetInput> assets;
  // Assets are moved out of base_assets, which is not used after this loop. For base names a.png,
  // b.png, a.png and a removed name a.png, only b.png is kept. A removed name that matches nothing
  // is ignored.
  for (VersionAsset& a : *base_assets) {
    if (std::find(removed_asset_names.begin(), removed_asset_names.end(), a.name) !=
        removed_asset_names.end()) {
      continue;
    }
    assets.push_back(
        {std::move(a.name), std::move(a.mime), std::move(a.source_location), std::move(a.bytes)});
  }
  auto report = build_eligibility_report(vault, document_id, base_version_id, markdown, assets);
  if (!report) return std::unexpected(std::move(report.error()));
  // The report is serialized whatever its verdict; only a failure to build it ends the save.
  const std::string quality = quality::quality_gate_result_to_json(*report);
  {
    auto db = vault.lock_db();
    auto n =
        db->query_int64("SELECT EXISTS(SELECT 1 FROM local_document WHERE id = ?1)", document_id);
    if (!n) return std::unexpected(db_error(std::move(n.error())));
    if (*n == 0) {
      return std::unexpected(VaultError::invalid_operation(
          "DOCUMENT_NOT_FOUND", "document '" + std::string(document_id) + "' not found"));
    }
  }
  for (VersionAssetInput& a : new_assets) assets.push_back(std::move(a));
  // The id is made here so that it can be returned, while the number comes back from the writer in
  // version_no.
  const std::string version_id = common::new_uuid_v4();
  auto written = add_document_version(vault, version_id, document_id, "human_reviewed",
                                      std::string(base_version_id), markdown, quality, assets, guard);
  if (!written) return std::unexpected(std::move(written.error()));
  // Runs after the version has been written, so a save refused by the writer or its guard leaves
  // synced push tasks as they are.
  if (auto r = mark_push_modified(vault, document_id); !r)
    return std::unexpected(std::move(r.error()));
  // The cache is dropped before the runner is notified, and both come last, so neither happens for
  // a save that failed earlier.
  invalidate_document_cache(vault, document_id);
  notify_rag_runner(vault);
  return std::pair<std::string, std::int64_t>(version_id, written->version_no);
}

}  // namespace lorvex::library
