// The eligibility report of an edited or cleaned text: the general quality gate against the
// text's origin (the nearest 'parsed' ancestor of the base version, or the base version itself),
// completed with the checks that need the vault: whether kept assets are still referenced and
// located, and whether the document's newest version warns of source gaps or truncation. The
// report never blocks a save; it is stored as the new version's quality record.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "core/quality/quality_gate.h"
#include "infra/library/version_writer.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

using quality::QualityGateResult;

std::expected<QualityGateResult, vault::VaultError> build_eligibility_report(
    vault::Vault& vault, std::string_view document_id, std::string_view base_version_id,
    std::string_view candidate_markdown, std::span<const VersionAssetInput> kept_assets);

}  // namespace lorvex::library
