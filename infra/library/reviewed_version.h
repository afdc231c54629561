// Saving an edited text as a new "human_reviewed" version on top of the version it was edited
// from. The edit may drop base assets (by name) and add new ones. The eligibility report is
// stored as the version's quality record but never blocks the save.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/library/version_writer.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// (new version id, version number). "VERSION_NOT_FOUND" for a base that is not a version of the
// document, "DOCUMENT_NOT_FOUND" when the document row is gone. New assets follow the kept base
// assets; a removed name drops every base asset of exactly that name. `guard` runs inside the
// transaction that writes the version (see add_document_version).
std::expected<std::pair<std::string, std::int64_t>, vault::VaultError> save_reviewed_version(
    vault::Vault& vault, std::string_view document_id, std::string_view base_version_id,
    std::string_view markdown, std::vector<VersionAssetInput> new_assets,
    std::span<const std::string> removed_asset_names, const VersionWriteGuard& guard = {});

}  // namespace lorvex::library
