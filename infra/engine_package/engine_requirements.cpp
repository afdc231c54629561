// Engine package requirements: see engine_requirements.h.
#include "infra/engine_package/engine_requirements.h"

#include <algorithm>
#include <array>

namespace lorvex::engine_package {
namespace {

using catalog::EnginePackageKind;

struct CudaPackageRequirement {
  EnginePackageKind kind;
  CudaCapability minimum;
  std::int32_t driver;
};

// The order of the rows is the order of preference, because both loops in
// applicable_gpu_llama_packages return at the first row that fits. A machine that meets the first
// row also meets the second, so with the rows swapped llama_cuda12 would win even where neither is
// installed.
constexpr std::array<CudaPackageRequirement, 2> kCudaPackages{{
    {EnginePackageKind::llama_cuda13, {7, 5}, 13000},
    {EnginePackageKind::llama_cuda12, {5, 0}, 12000},
}};

// The minor number counts only when the majors are equal: 8.0 meets 7.5 although 0 is less than 5,
// while 7.4 does not.
bool meets(const CudaCapability& device, const CudaCapability& minimum) {
  return device.major > minimum.major ||
         (device.major == minimum.major && device.minor >= minimum.minor);
}

bool fits(const CudaPackageRequirement& row, const CudaFacts& cuda) {
  // all_of is true for an empty list, so a machine without devices would pass here on its driver
  // alone; the caller has to rule that out first.
  return cuda.driver_version >= row.driver &&
         std::ranges::all_of(cuda.devices,
                             [&](const CudaCapability& d) { return meets(d, row.minimum); });
}

}  // namespace

std::optional<EnginePurpose> engine_purpose(std::string_view text) {
  if (text == "chat_ort") return EnginePurpose::chat_ort;
  if (text == "chat_llama") return EnginePurpose::chat_llama;
  if (text == "embedding") return EnginePurpose::embedding;
  if (text == "rerank") return EnginePurpose::rerank;
  if (text == "speech") return EnginePurpose::speech;
  return std::nullopt;
}

std::vector<EnginePackageKind> applicable_gpu_llama_packages(
    std::span<const EnginePackageKind> installed, const CudaFacts& cuda) {
  std::vector<EnginePackageKind> out{EnginePackageKind::llama_vulkan};
  // 12000 repeats the lowest driver in kCudaPackages; a row with a lower one would never be
  // reached unless this bound moves too.
  if (cuda.devices.empty() || cuda.driver_version < 12000) return out;
  const auto is_installed = [&](EnginePackageKind kind) {
    return std::ranges::find(installed, kind) != installed.end();
  };
  // An installed package that fits beats a better one that is not installed, so a machine already
  // holding llama_cuda12 is not steered to llama_cuda13.
  for (const auto& row : kCudaPackages) {
    if (fits(row, cuda) && is_installed(row.kind)) {
      out.push_back(row.kind);
      return out;
    }
  }
  for (const auto& row : kCudaPackages) {
    if (fits(row, cuda)) {
      out.push_back(row.kind);
      return out;
    }
  }
  return out;
}

std::vector<EnginePackageKind> engine_candidates(
    EnginePurpose purpose, bool gpu,
    const std::function<std::vector<EnginePackageKind>()>& gpu_llama) {
  switch (purpose) {
    case EnginePurpose::chat_ort:
    case EnginePurpose::speech:
      return {EnginePackageKind::ort};
    case EnginePurpose::embedding:
    case EnginePurpose::rerank:
      if (gpu) return {EnginePackageKind::ort, EnginePackageKind::ort_directml};
      return {EnginePackageKind::ort};
    case EnginePurpose::chat_llama:
      break;
  }
  std::vector<EnginePackageKind> out{EnginePackageKind::llama};
  // Calling an empty std::function throws, so a missing callback leaves just the plain llama
  // package.
  if (gpu && gpu_llama) {
    for (EnginePackageKind kind : gpu_llama()) out.push_back(kind);
  }
  return out;
}

}  // namespace lorvex::engine_package
