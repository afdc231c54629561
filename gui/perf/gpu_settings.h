// The embedding GPU settings as the acceleration page reads and changes them: the device list
// with the stored benchmark records and the host's facts, and the choice of the embedding GPU.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/engine/benchmark_records.h"
#include "infra/engine/gpu_adapters.h"
#include "infra/engine/hardware_facts.h"

namespace lorvex::gui {

// The DirectML release the GPU execution of the embedding engines is reported with.
inline constexpr std::string_view kDirectmlVersion = "DirectML 1.15.4";

// What the GPU page shows; built fresh on every call, never stored.
struct GpuDeviceList {
  std::vector<engine::GpuAdapter> devices;
  std::string selected_id;  // `performance.gpu_device_id` as stored
  std::string accelerator;  // `performance.accelerator` as stored
  std::vector<engine::BenchmarkRecord> records;
  engine::HardwareProbe host;
  bool chat_model_ready = false;
  std::optional<std::string> cuda_version;
};

// "CUDA <major>.<minor>" of a CUDA driver version (12040: "CUDA 12.4"); none for 0 or below.
std::optional<std::string> cuda_version_text(std::int32_t driver_version);

// Whether the active local chat model is installed and verified (no download or check running).
bool local_chat_model_ready(const ServiceHandles& handles);

std::expected<GpuDeviceList, CommandError> read_gpu_device_list(const AppState& state);
// The page's form: the list's members with the fixed thresholds and DirectML version.
nlohmann::json gpu_device_list_json(const GpuDeviceList& list);

// Stores `device_id` as `performance.gpu_device_id` after checking it against the enumerated
// adapters (under the shared vault gate; refused while the accelerator is "cpu"), drops the
// loaded embedding engine and reranker, and publishes and returns the retrieval status.
std::expected<nlohmann::json, CommandError> select_embedding_gpu(const AppState& state,
                                                                 const std::string& device_id);

}  // namespace lorvex::gui
