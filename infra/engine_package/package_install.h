// Installation of an engine package (ONNX Runtime or a llama.cpp build) into its shared folder
// under the app home, and the small queries the user interface asks about packages.
//
// An installation either leaves a package whose every file was checked against the catalogue's
// digests and a stamp that says so, or no stamp: without its stamp a package never counts as
// installed. Two routes exist. With an archive, the archive is downloaded (resumably) and
// checked, extracted into a staging folder, its manifest and every listed file are checked
// there, and only then are the files moved into the shared folder. Without an archive, the
// manifest is fetched and each listed file is downloaded into the shared folder directly.
// Every address passes the provider URL policy through the download agent.
//
// The caller must not run two installations or removals on the same shared folder at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/catalog/engine_error.h"
#include "infra/catalog/engine_packages.h"
#include "infra/download/download_progress.h"
#include "infra/download/download_request.h"

namespace lorvex::engine_package {

inline constexpr std::string_view kRagEngineUnavailable = "RAG_ENGINE_UNAVAILABLE";

struct EnginePackageInfo {
  std::optional<std::string> version;  // absent: no package of the kind for this platform
  std::uint64_t installed_bytes = 0;   // the catalogue's total size
  std::uint64_t download_bytes = 0;    // the archive's size when there is one, else the total
  bool installed = false;
  catalog::EnginePackageKind kind = catalog::EnginePackageKind::ort;
};

// Never fails: catalogue problems read as "no entry".
EnginePackageInfo engine_package_info(catalog::EnginePackageKind kind);

// Whether the kind can be loaded from an installed location (`installed_engine_dir`).
bool engine_package_installed(catalog::EnginePackageKind kind);

// Builds the download agent of an address (the provider URL policy applies).
using AgentFactory =
    std::function<std::expected<http::AgentForUrl, catalog::EngineError>(std::string_view url)>;

struct InstallOptions {
  AgentFactory agent_for = download::download_agent;
  download::DownloadTimeouts timeouts;
};

// Installs the package of `entry` into `shared_folder` (created when missing), after removing
// the kind's sibling variants. Reports finished at the end.
std::expected<void, catalog::EngineError> install_engine_package_entry(
    const catalog::PackageTrust& entry, catalog::EnginePackageKind kind,
    const std::filesystem::path& shared_folder, const std::atomic<bool>& cancel,
    const download::ProgressCallback& progress, const InstallOptions& options = {});

// The whole installation of a kind from the current catalogue: RAG_ENGINE_UNAVAILABLE without an
// entry for this platform, RAG_HOME_UNAVAILABLE without an app home; an installed package only
// reports finished.
std::expected<void, catalog::EngineError> install_engine_package(
    catalog::EnginePackageKind kind, const std::atomic<bool>& cancel,
    const download::ProgressCallback& progress);

}  // namespace lorvex::engine_package
