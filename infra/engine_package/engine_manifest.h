// The manifest inside an engine package (`manifest.json`): which package and version it is and
// the name, size and SHA-256 of every file the package installs. A manifest is trusted only
// after its own digest matched the catalogue's, and then only if every rule below holds; its
// file names become paths in a shared folder, so each must be one plain, visible file name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "infra/catalog/engine_error.h"
#include "infra/catalog/engine_packages.h"
#include "infra/onnx/model_manifest.h"

namespace lorvex::engine_package {

using catalog::EngineError;

struct EngineManifest {
  std::uint32_t schema = 1;
  std::string package;
  std::string version;
  std::vector<onnx::ManifestFile> files;
};

// Every file: a safe name not beginning with ".", a size of at least 1, a digest of 64
// lower-case hexadecimal digits.
bool check_engine_manifest_files(const onnx::ManifestFile& file);

// Parses the manifest text and checks, in this order, "schema" (1), "package" (the entry's id),
// "version" (the entry's version) and "files" (not empty, names pairwise different, each entry
// by `check_engine_manifest_files`). Unknown members are ignored; a member given twice, a wrong
// type or any failed rule is RAG_MODEL_INTEGRITY_FAILURE.
std::expected<EngineManifest, EngineError> parse_engine_manifest(
    std::string_view text, const catalog::PackageTrust& entry);

}  // namespace lorvex::engine_package
