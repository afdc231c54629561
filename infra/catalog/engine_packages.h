// The engine package catalogue (`engines.json`): the ONNX Runtime and llama.cpp builds the local
// engines load, each with its version, download folder, optional archive and the digests and
// sizes downloads must match, and the lookup of the entry of one package kind for this build's
// platform.
//
// One invalid entry, also one of another platform, makes the whole catalogue unusable. The
// parsed catalogue is kept per text generation; records handed out stay valid after a reload.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/catalog/engine_error.h"

namespace lorvex::catalog {

// The ten package kinds; the ordinal is stable and indexes tables elsewhere.
enum class EnginePackageKind : std::uint8_t {
  ort = 0,
  ort_directml = 1,
  llama = 2,
  llama_vulkan = 3,
  llama_cuda12 = 4,
  llama_cuda13 = 5,
  llama_rocm_rdna2 = 6,
  llama_rocm_rdna3 = 7,
  llama_rocm_rdna35 = 8,
  llama_rocm_rdna4 = 9,
};

inline constexpr std::array<EnginePackageKind, 10> kEnginePackageKinds{
    EnginePackageKind::ort,
    EnginePackageKind::ort_directml,
    EnginePackageKind::llama,
    EnginePackageKind::llama_vulkan,
    EnginePackageKind::llama_cuda12,
    EnginePackageKind::llama_cuda13,
    EnginePackageKind::llama_rocm_rdna2,
    EnginePackageKind::llama_rocm_rdna3,
    EnginePackageKind::llama_rocm_rdna35,
    EnginePackageKind::llama_rocm_rdna4,
};

// The platform key of this build's packages.
inline constexpr std::string_view kEnginePlatform = "linux-x86_64";

// The kind's id ("ort", "ort-directml", "llama", "llama-vulkan", ...).
std::string_view engine_package_id(EnginePackageKind kind);
// The kind whose id equals the text byte for byte (no trimming, no case folding).
std::optional<EnginePackageKind> engine_package_kind(std::string_view id);
// The engine folder name the kind installs into under the app home's "engines": "ort" for the
// two ONNX Runtime kinds, "llama" for the llama.cpp kinds.
std::string_view engine_folder_name(EnginePackageKind kind);

// One validated entry of `engines.json`.
struct PackageTrust {
  std::string id;
  std::string platform;
  std::string version;
  std::string base_url;           // the manifest and files are fetched at base_url + "/" + name
  std::string manifest_sha256;    // SHA-256 of the package's manifest.json
  std::uint64_t total_bytes = 0;  // installed size
  std::optional<std::string> archive_url;  // ZIP of the whole package
  std::optional<std::string> archive_sha256;
  std::optional<std::uint64_t> archive_bytes;
};

using PackageTrustHandle = std::shared_ptr<const PackageTrust>;
using PackageList = std::vector<PackageTrustHandle>;

// Reads and validates an engine package catalogue text; RAG_MODEL_INTEGRITY_FAILURE for a text
// that does not read, has no entries, or holds any entry that breaks a rule.
std::expected<std::shared_ptr<const PackageList>, EngineError> parse_engine_catalog(
    std::string_view catalog_text);

// The first entry of `packages` with the kind's id and the platform, if any.
PackageTrustHandle select_engine_package(const PackageList& packages, EnginePackageKind kind,
                                         std::string_view platform = kEnginePlatform);

// The entry of the kind for this platform from the current `engines.json` (nothing when the
// valid catalogue has none), or the catalogue's error.
std::expected<PackageTrustHandle, EngineError> load_engine_catalog(EnginePackageKind kind);

}  // namespace lorvex::catalog
