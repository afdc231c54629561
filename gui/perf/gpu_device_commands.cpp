// The GPU device commands of the acceleration settings:
// - `rag_gpu_devices` reports what the GPU page shows: the enumerated adapters, the configured
//   adapter and accelerator, the acceptance thresholds of the benchmark judges, the stored
//   benchmark records, the host's facts, whether the local chat model is ready, and the CUDA and
//   DirectML versions. It changes nothing and takes no gate.
// - `rag_gpu_select_device` stores one enumerated adapter as the embedding GPU after checking it
//   (refused while the accelerator is set to the processor), drops the loaded embedding engine
//   and reranker so that both are built again on that adapter, and answers the retrieval status.
#include <nlohmann/json.hpp>

#include "gui/command_family.h"
#include "gui/local_models/chat_model_status.h"
#include "gui/perf/gpu_probe.h"
#include "gui/perf/gpu_settings.h"
#include "gui/perf/perf_settings.h"
#include "gui/rag_status.h"
#include "infra/catalog/chat_models.h"
#include "infra/config/config_writer.h"
#include "infra/engine/benchmark_records.h"
#include "infra/engine/hardware_facts.h"
#include "infra/i18n/message_keys.h"
#include "infra/llama/cuda_driver.h"

namespace lorvex::gui {

std::optional<std::string> cuda_version_text(std::int32_t driver_version) {
  if (driver_version <= 0) return std::nullopt;
  return "CUDA " + std::to_string(driver_version / 1000) + "." +
         std::to_string((driver_version % 1000) / 10);
}

bool local_chat_model_ready(const ServiceHandles& handles) {
  // A status read while a download finishes may see the folder half written: asked twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto model = catalog::chat_model_registry();
    if (!model) return false;
    auto status = build_chat_model_status(handles, (*model)->format == "gguf", **model);
    if (status && status->state == "ready") return true;
  }
  return false;
}

nlohmann::json gpu_device_list_json(const GpuDeviceList& list) {
  using nlohmann::json;
  json devices = json::array();
  for (const auto& a : list.devices) {
    devices.push_back({{"id", a.id},
                       {"name", a.name},
                       {"vendor", a.vendor},
                       {"kind", engine::gpu_adapter_kind_name(a.kind)},
                       {"dedicatedMb", a.dedicated_mb},
                       {"driver", a.driver},
                       {"selectable", a.selectable},
                       {"index", a.adapter_index}});
  }
  json records = json::array();
  for (const auto& r : list.records) records.push_back(benchmark_record_json(r));
  const auto& h = list.host;
  json out = json::object();
  out["supported"] = true;
  out["devices"] = std::move(devices);
  out["selectedId"] = list.selected_id;
  out["accelerator"] = list.accelerator;
  out["minSpeedup"] = engine::kGpuMinSpeedup;
  out["minCosine"] = config::shortest_float(engine::kGpuMinCosine);
  out["minCosineInt8"] = config::shortest_float(engine::kGpuMinCosineInt8);
  out["maxRerankDiff"] = config::shortest_float(engine::kGpuMaxRerankDiff);
  out["maxRerankDiffInt8"] = config::shortest_float(engine::kGpuMaxRerankDiffInt8);
  out["records"] = std::move(records);
  out["host"] = {{"cpuBrand", h.cpu_brand},
                 {"physicalCores", h.physical_cores},
                 {"logicalCores", h.logical_cores},
                 {"totalMemoryMb", h.total_memory_mb},
                 {"availableMemoryMb", h.available_memory_mb},
                 {"arch", h.arch},
                 {"hasAvx2", h.has_avx2}};
  out["chatModelReady"] = list.chat_model_ready;
  out["cudaVersion"] = list.cuda_version ? json(*list.cuda_version) : json(nullptr);
  out["directmlVersion"] = kDirectmlVersion;
  return out;
}

std::expected<GpuDeviceList, CommandError> read_gpu_device_list(const AppState& state) {
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  GpuDeviceList list;
  const auto ids = engine::resolved_model_ids(*config);
  list.cuda_version = cuda_version_text(llama::probe_cuda_driver().driver_version);
  list.devices = enumerate_gpu_adapters();
  list.selected_id = config->performance.gpu_device_id;
  list.accelerator = config->performance.accelerator;
  list.records = engine::read_gpu_benchmarks(config->performance.gpu_benchmark_cache, ids);
  list.host = engine::probe_hardware();
  list.chat_model_ready = local_chat_model_ready(service_handles(state));
  return list;
}

std::expected<nlohmann::json, CommandError> select_embedding_gpu(const AppState& state,
                                                                 const std::string& device_id) {
  auto guard = state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto config = update_settings(state, [&](config::GlobalConfig& c) -> std::optional<CommandError> {
    if (c.performance.accelerator == "cpu") {
      return command_error("RAG_GPU_ACCELERATOR_CPU",
                           i18n::keys::backend::error::rag_gpu_accelerator_cpu_a1b2c3d4e5,
                           i18n::keys::backend::next::rag_gpu_accelerator_cpu_f6e5d4c3b2, false);
    }
    auto ids = validate_gpu_device_ids({device_id}, enumerate_gpu_adapters());
    if (!ids) return std::move(ids.error());
    return set_setting(c, "performance.gpu_device_id", ids->front());
  });
  if (!config) return std::unexpected(std::move(config.error()));
  drop_retrieval_engines(*state.runtime);
  return publish_perf_rag_status(state);
}

namespace {

CommandResult rag_gpu_devices(CommandContext& ctx, const args::rag_gpu_devices&) {
  auto list = read_gpu_device_list(ctx.state);
  if (!list) return std::unexpected(std::move(list.error()));
  return gpu_device_list_json(*list);
}

CommandResult rag_gpu_select_device(CommandContext& ctx, const args::rag_gpu_select_device& args) {
  auto status = select_embedding_gpu(ctx.state, args.deviceId);
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(*status);
}

}  // namespace

const CommandHandler rag_gpu_devices_handler = command_handler<rag_gpu_devices>();
const CommandHandler rag_gpu_select_device_handler = command_handler<rag_gpu_select_device>();

}  // namespace lorvex::gui
