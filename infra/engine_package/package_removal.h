// Removal of installed engine packages from their shared folder, and of the variants that may
// not be installed beside each other (one CUDA build, one ROCm build in the llama folder).
//
// A package owns exactly the files its installed stamp lists; removal deletes those (plain
// names only: a name that could reach outside the folder is skipped) and then the stamp. It
// stops at the first file that cannot be deleted, leaving the stamp, so the package still counts
// as installed with some files missing rather than silently half-removed.
#pragma once

#include <expected>
#include <filesystem>
#include <span>

#include "infra/catalog/engine_error.h"
#include "infra/catalog/engine_packages.h"

namespace lorvex::engine_package {

// The kinds that `kind` replaces in the shared llama folder.
std::span<const catalog::EnginePackageKind> sibling_engine_variants(
    catalog::EnginePackageKind kind);

// Success when the package is not installed (no readable stamp); RAG_MODEL_STORAGE_FAILED when
// a listed file or the stamp cannot be deleted.
std::expected<void, catalog::EngineError> remove_engine_package(
    const std::filesystem::path& shared_folder, catalog::EnginePackageKind kind);

// Removes every sibling of `kind` from the app home's llama folder; without an app home there is
// nothing to remove. The first removal error is returned.
std::expected<void, catalog::EngineError> remove_sibling_engine_variants(
    catalog::EnginePackageKind kind);

}  // namespace lorvex::engine_package
