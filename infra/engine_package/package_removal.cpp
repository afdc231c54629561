// Package removal. Invariant: only names that are a single plain component are joined to the
// shared folder, so a damaged or hostile stamp cannot delete anything outside it.
#include "infra/engine_package/package_removal.h"

#include <array>
#include <system_error>

#include "infra/catalog/installed_stamp.h"
#include "infra/common/file_io.h"
#include "infra/engine/engine_dirs.h"
#include "infra/onnx/model_manifest.h"

namespace lorvex::engine_package {

namespace fs = std::filesystem;
using catalog::EnginePackageKind;

// The returned span views static arrays, so it stays valid after the call. Each group is
// symmetric: every member lists the others of its group and never itself. llama_rocm_rdna3, for
// example, gives rdna2, rdna35 and rdna4. A new variant in a group therefore needs an array and a
// case of its own plus an entry in each array of that group.
std::span<const EnginePackageKind> sibling_engine_variants(EnginePackageKind kind) {
  static constexpr std::array kCuda12{EnginePackageKind::llama_cuda13};
  static constexpr std::array kCuda13{EnginePackageKind::llama_cuda12};
  static constexpr std::array kRdna2{EnginePackageKind::llama_rocm_rdna3,
                                     EnginePackageKind::llama_rocm_rdna35,
                                     EnginePackageKind::llama_rocm_rdna4};
  static constexpr std::array kRdna3{EnginePackageKind::llama_rocm_rdna2,
                                     EnginePackageKind::llama_rocm_rdna35,
                                     EnginePackageKind::llama_rocm_rdna4};
  static constexpr std::array kRdna35{EnginePackageKind::llama_rocm_rdna2,
                                      EnginePackageKind::llama_rocm_rdna3,
                                      EnginePackageKind::llama_rocm_rdna4};
  static constexpr std::array kRdna4{EnginePackageKind::llama_rocm_rdna2,
                                     EnginePackageKind::llama_rocm_rdna3,
                                     EnginePackageKind::llama_rocm_rdna35};
  switch (kind) {
    case EnginePackageKind::llama_cuda12:
      return kCuda12;
    case EnginePackageKind::llama_cuda13:
      return kCuda13;
    case EnginePackageKind::llama_rocm_rdna2:
      return kRdna2;
    case EnginePackageKind::llama_rocm_rdna3:
      return kRdna3;
    case EnginePackageKind::llama_rocm_rdna35:
      return kRdna35;
    case EnginePackageKind::llama_rocm_rdna4:
      return kRdna4;
    // Kinds outside the two groups replace nothing; the empty span makes
    // remove_sibling_engine_variants return before it asks for the folder.
    default:
      return {};
  }
}

std::expected<void, catalog::EngineError> remove_engine_package(const fs::path& shared_folder,
                                                                EnginePackageKind kind) {
  const fs::path stamp_path = catalog::installed_stamp_path(shared_folder, kind);
  auto text = common::read_file(stamp_path);
  if (!text) return {};
  // A stamp that can be read but not parsed yields no file list, so only the stamp itself is
  // deleted below.
  if (auto stamp = catalog::parse_installed_stamp(*text)) {
    for (const auto& file : stamp->files) {
      // A refused name is passed over without an error, so it cannot keep the remaining files or
      // the stamp from being removed.
      if (!onnx::is_safe_file_name(file.name)) continue;
      std::error_code ec;
      fs::remove(shared_folder / file.name, ec);  // a missing file is no error
      if (ec) return std::unexpected(catalog::engine_error(catalog::kRagModelStorageFailed));
    }
  }
  std::error_code ec;
  // Unlike a listed file, a stamp that is already gone counts as a failure here: fs::remove then
  // returns false with no error code set. The stamp goes last because a repeated call needs its
  // list to finish an interrupted removal.
  if (!fs::remove(stamp_path, ec) || ec) {
    return std::unexpected(catalog::engine_error(catalog::kRagModelStorageFailed));
  }
  return {};
}

std::expected<void, catalog::EngineError> remove_sibling_engine_variants(EnginePackageKind kind) {
  const auto siblings = sibling_engine_variants(kind);
  if (siblings.empty()) return {};
  auto folder = engine::engine_dir(true);
  if (!folder) return {};
  for (EnginePackageKind sibling : siblings) {
    // Siblings removed before the failing one stay removed; a sibling that is not installed counts
    // as success and the loop goes on.
    if (auto removed = remove_engine_package(*folder, sibling); !removed) return removed;
  }
  return {};
}

}  // namespace lorvex::engine_package
