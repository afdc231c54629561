// The hardware GPU adapters of this machine, each with a stable text id that the configuration
// stores in `performance.gpu_device_id`, and the lookup of a configured id.
//
// On Linux the adapters are the DRM devices of /sys/class/drm (card0, card1, ...) whose device
// is a PCI function; the id is formed from its PCI ids exactly as the system forms it from a
// DXGI description (vendor:device:subsystem:revision in lower-case hex), so an id written on
// one platform names the same card on the other. Nothing is cached: every call reads /sys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::engine {

enum class GpuAdapterKind : std::uint8_t { discrete = 0, integrated = 1, system = 2 };

struct GpuAdapter {
  std::string id;      // "10de:2684:889e1043:a1", repeated ids numbered "#2", "#3", ...
  std::string name;    // from the PCI id database when present, else vendor and device id
  std::string vendor;  // "AMD", "NVIDIA", "Qualcomm", "Intel", or "0x1AE0"
  std::string driver;  // driver module version, or empty when not asked for or unknown
  std::uint64_t dedicated_mb = 0;
  std::uint32_t adapter_index = 0;  // the card number: the device id a GPU provider takes
  bool selectable = true;
  GpuAdapterKind kind = GpuAdapterKind::discrete;
};

// "discrete", "integrated", "system".
std::string_view gpu_adapter_kind_name(GpuAdapterKind kind);

// "AMD" for 0x1002 and 0x1022, "NVIDIA" for 0x10DE, "Qualcomm" for 0x5143, "Intel" for
// 0x8086, otherwise "0x" and four upper-case hex digits.
std::string gpu_vendor_name(std::uint32_t vendor_id);

std::vector<GpuAdapter> list_gpu_adapters(bool with_driver_version);
// The same over another sysfs root (tests build a fake tree).
std::vector<GpuAdapter> list_gpu_adapters_at(const std::filesystem::path& sysfs_root,
                                             bool with_driver_version);

// -1 for an empty id (the default adapter); the adapter index of the first selectable adapter
// with exactly this id; nothing when no adapter has it.
std::optional<std::int32_t> find_gpu_adapter(std::string_view id);
std::optional<std::int32_t> find_gpu_adapter_at(const std::filesystem::path& sysfs_root,
                                                std::string_view id);

}  // namespace lorvex::engine
