// Which engine packages a use of the local engines needs: the candidate packages of a purpose
// (with or without GPU acceleration) and the llama.cpp GPU packages that fit this machine's CUDA
// driver and devices. Pure rules: the callers supply what is installed and the CUDA facts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "infra/catalog/engine_packages.h"

namespace lorvex::engine_package {

enum class EnginePurpose : std::uint8_t { chat_ort, chat_llama, embedding, rerank, speech };

// The purpose named exactly by `text` ("chat_ort", "chat_llama", "embedding", "rerank",
// "speech"); the caller trims. Nothing for any other text.
std::optional<EnginePurpose> engine_purpose(std::string_view text);

struct CudaCapability {
  std::int32_t major = 0;
  std::int32_t minor = 0;
};

// The CUDA driver version as the driver reports it (13000 for 13.0) and each device's compute
// capability; version 0 and no devices when there is no CUDA driver.
struct CudaFacts {
  std::int32_t driver_version = 0;
  std::vector<CudaCapability> devices;
};

// "llama-vulkan" always, then at most one CUDA package: the first of llama-cuda13 (7.5, driver
// 13000) and llama-cuda12 (5.0, driver 12000) that the driver and every device meet and that is
// installed, else the first that they meet. The ROCm packages are never offered.
std::vector<catalog::EnginePackageKind> applicable_gpu_llama_packages(
    std::span<const catalog::EnginePackageKind> installed, const CudaFacts& cuda);

// The candidate packages of a purpose, in order; `gpu_llama` is asked only for chat_llama with
// GPU acceleration.
std::vector<catalog::EnginePackageKind> engine_candidates(
    EnginePurpose purpose, bool gpu,
    const std::function<std::vector<catalog::EnginePackageKind>()>& gpu_llama);

}  // namespace lorvex::engine_package
