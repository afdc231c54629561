// The assets of a whole version: loading them with their bytes checked against the recorded
// digest, and copying them to another version (which shares the blob files).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

struct VersionAsset {
  std::string id;
  std::string name;
  std::string mime;
  std::string content_hash;
  std::string source_location;  // JSON text, passed through
  std::vector<std::uint8_t> bytes;
};

// Every asset of the version with its verified bytes; empty for an unknown version. One bad
// asset fails the whole list ("asset fingerprint mismatch" or the blob store's error).
std::expected<std::vector<VersionAsset>, vault::VaultError> list_version_assets(
    vault::Vault& vault, std::string_view version_id);

// The version's first image asset (MIME type beginning "image/", in insertion order) with its
// verified bytes; none when the version has no image asset. The connection mutex is held only
// for the query.
std::expected<std::optional<VersionAsset>, vault::VaultError> first_version_image(
    vault::Vault& vault, std::string_view version_id);

// Copies every asset row of one version to another in one transaction (new ids, same blobs).
std::expected<void, vault::VaultError> copy_version_assets(vault::Vault& vault,
                                                           std::string_view source_version_id,
                                                           std::string_view target_version_id);

}  // namespace lorvex::library
