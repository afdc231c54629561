// Warning acknowledgement: see warning_acknowledgement.h.
#include "infra/library/warning_acknowledgement.h"

#include <nlohmann/json.hpp>

#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_assets.h"
#include "infra/library/version_writer.h"
#include "infra/library/warning_presentation.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// For {"warnings":["A","ACKNOWLEDGED:B",3]} the result is
// {"warnings":["ACKNOWLEDGED:A","ACKNOWLEDGED:B",3]} with marked 1. Valid JSON without a warnings
// array is not an error: it comes back re-serialised with marked 0.
std::expected<AcknowledgedQuality, vault::VaultError> acknowledge_warnings(
    std::string_view quality) {
  // With exceptions turned off, a parse failure shows up as a discarded value.
  nlohmann::json value = nlohmann::json::parse(quality, nullptr, false);
  if (value.is_discarded()) {
    return std::unexpected(vault::VaultError::integrity("invalid quality metadata"));
  }
  AcknowledgedQuality out;
  if (value.is_object()) {
    auto it = value.find("warnings");
    if (it != value.end() && it->is_array()) {
      for (auto& element : *it) {
        if (!element.is_string()) continue;
        const auto& text = element.get_ref<const std::string&>();
        // Skipping marked strings means a repeated run adds no second mark and counts 0.
        if (text.starts_with(kAcknowledgedWarningPrefix)) continue;
        // text refers into element, so the new string is built in full before the assignment
        // replaces the old one.
        element = std::string(kAcknowledgedWarningPrefix) + text;
        ++out.marked;
      }
    }
  }
  // The replace handler substitutes invalid UTF-8, where the default would throw.
  out.quality = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

std::expected<std::pair<std::string, std::int64_t>, vault::VaultError> acknowledge_version_warnings(
    vault::Vault& vault, std::string_view document_id, std::string_view version_id) {
  std::int64_t version_no = 0;
  std::string quality;
  {
    // The hold ends with this block because add_document_version takes the connection mutex itself
    // and must be called without it.
    auto db = vault.lock_db();
    // Both ids must match, so a version of another document counts as not found. The subquery
    // supplies the document's highest number: version 2 of 3 is refused below.
    auto row = db->query_row(
        "SELECT v.version_no, (SELECT MAX(version_no) FROM document_version WHERE document_id = "
        "?2), v.quality FROM document_version v WHERE v.id = ?1 AND v.document_id = ?2",
        version_id, document_id);
    if (!row) {
      if (row.error().kind == sqlite::ErrorKind::NoRows) {
        return std::unexpected(vault::VaultError::invalid_operation("VERSION_NOT_FOUND"));
      }
      return std::unexpected(vault::VaultError::database(std::move(row.error())));
    }
    version_no = row->column_int64(0);
    if (version_no != row->column_int64(1)) {
      return std::unexpected(vault::VaultError::invalid_operation(
          "ACK_NOT_LATEST_VERSION", "only the latest version can be acknowledged"));
    }
    quality = row->column_text(2);
  }
  auto marked = acknowledge_warnings(quality);
  if (!marked) return std::unexpected(std::move(marked.error()));
  if (marked->marked == 0) {
    return std::unexpected(vault::VaultError::invalid_operation(
        "ACK_NOTHING_TO_CONFIRM", "version has no unconfirmed warnings"));
  }
  auto markdown = read_version_markdown(vault, version_id);
  if (!markdown) return std::unexpected(std::move(markdown.error()));
  // The assets go into the same transaction as the version row, so a failure cannot leave the
  // new version without them.
  auto assets = list_version_assets(vault, version_id);
  if (!assets) return std::unexpected(std::move(assets.error()));
  std::vector<VersionAssetInput> copies;
  copies.reserve(assets->size());
  // The strings and bytes are moved out, so assets is spent after this loop. insert_version_assets
  // gives each copy a fresh row id.
  for (auto& a : *assets) {
    copies.push_back(
        {std::move(a.name), std::move(a.mime), std::move(a.source_location), std::move(a.bytes)});
  }
  const std::string new_id = common::new_uuid_v4();
  // The acknowledged version becomes the parent; the new number, one above the document's maximum
  // at the time of the write, comes back in written.
  auto written = add_document_version(vault, new_id, document_id, "human_reviewed",
                                      std::string(version_id), *markdown, marked->quality, copies);
  if (!written) return std::unexpected(std::move(written.error()));
  invalidate_document_cache(vault, document_id);
  notify_rag_runner(vault);
  return std::pair{new_id, written->version_no};
}

}  // namespace lorvex::library
