// The GPU devices llama.cpp can use, folded per physical GPU. After the back ends are loaded one
// GPU usually shows up once per back end (CUDA, Vulkan); the views of one GPU become one
// `LlamaGpu` keyed by its preferred view, with the others as fallbacks. The device key - the
// back end's device name, "|", the device description - is the text that settings, the probe
// protocol and the crash markers store; "cpu" names the CPU.
//
// Nothing is cached: every listing asks the library again. Lookups compare keys as exact bytes
// and descriptions trimmed, ignoring ASCII case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ggml_backend_device;

namespace lorvex::llama {

struct LlamaLibrary;

using DeviceHandle = ggml_backend_device*;

// In this order of preference.
enum class BackendKind : std::uint8_t { Cuda = 0, Vulkan = 1, Other = 2 };

// From the text before the first "|": "CUDA..." is Cuda, "Vulkan..." Vulkan (case-sensitive).
BackendKind llama_backend_kind(std::string_view name_or_key);

struct LlamaDeviceInfo {
  std::string key;  // name "|" description
  std::string description;
  std::optional<std::string> device_id;  // at most 63 bytes; absent when empty
  std::uint64_t memory_total = 0;
  DeviceHandle handle = nullptr;
  bool integrated = false;
  BackendKind kind = BackendKind::Other;
};

struct GpuFallback {
  std::string key;
  DeviceHandle handle = nullptr;
  bool operator==(const GpuFallback&) const = default;
};

struct LlamaGpu {
  std::string key;   // of the preferred view
  std::string name;  // its description
  std::vector<GpuFallback> fallbacks;
  std::uint64_t memory_total = 0;
  DeviceHandle handle = nullptr;
  bool integrated = false;
  bool operator==(const LlamaGpu&) const = default;
};

// The GPU and integrated-GPU devices of the loaded back ends, in enumeration order.
std::vector<LlamaDeviceInfo> enumerate_llama_devices(const LlamaLibrary& library);
// Folds enumerated devices into physical GPUs (the grouping rule without the library).
std::vector<LlamaGpu> group_llama_devices(const std::vector<LlamaDeviceInfo>& devices);
std::vector<LlamaGpu> list_llama_gpus(const LlamaLibrary& library);

// The GPU itself when `key` is its key, its view under a fallback key, else nothing.
std::optional<LlamaGpu> gpu_view_for_key(const LlamaGpu& gpu, std::string_view key);
// By key of any view, else by the description after the first "|".
std::optional<LlamaGpu> find_llama_gpu(const std::vector<LlamaGpu>& gpus, std::string_view key);
// The same, but only a view on the back end the requested key names.
std::optional<LlamaGpu> find_llama_gpu_strict(const std::vector<LlamaGpu>& gpus,
                                              std::string_view key);

// The text after the first "|" (all of it without one), trimmed of surrounding white space.
std::string_view device_key_description(std::string_view key);
// Equal ignoring ASCII case (and of the same length).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace lorvex::llama
