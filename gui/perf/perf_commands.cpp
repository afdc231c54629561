// The performance commands built so far:
// - `chat_tune_cancel` asks a running chat-engine tuning to stop. The request stays set when no
//   tuning runs; the next job clears it before it tunes.
// - `rag_gpu_probe_snapshot` answers the current or last GPU probe run record (null before the
//   first run); `rag_gpu_probe_cancel` sets the stored run's cancel flag without waiting.
// - `rag_perf_profile` answers the performance profile; `rag_perf_redetect` forgets the stored
//   measurements, asks for a new performance job and answers the profile;
//   `rag_perf_restore_auto` puts every pinned retrieval and chat engine setting back to its
//   automatic value (the accelerator and the adapter stay), drops the loaded engines, asks for a
//   job and answers the profile; `rag_perf_apply_recommended` does the same and also puts the
//   embedding engine on the fastest adapter the benchmark records accept (or on the processor
//   when they accept none), forgets the stored chat measurement and answers its choice with the
//   retrieval status, the profile and the machine's recommended model suite.
// - `rag_gpu_probe_start` checks that no job runs, that the embedding model is ready and that the
//   requested adapters exist, then starts a probe run on its own thread and answers the run's
//   first record (or, while a run is active, that run's record).
// - `rag_gpu_optimize` puts the embedding engine on the device the benchmark records recommend
//   (as the recommended settings do) and the chat engine on its automatic device, and answers
//   the choice with the retrieval status.
// - `rag_perf_hardware_profile` answers the machine's recommended model suite and the four suites.
// - `rag_rerank_set_auto_disable` sets whether reranking may switch itself off on a slow machine
//   (off also turns reranking on), drops the reranker and answers the profile.
// The commands that change settings and the probe start hold the vault access gate shared (the
// probe for its whole run); the others take no gate. None needs an open vault. Every change of
// config.toml is one load-change-save under `config::config_lock()`.
#include <nlohmann/json.hpp>
#include <utility>

#include "gui/command_family.h"
#include "gui/engine_loaders.h"
#include "gui/model_downloads.h"
#include "gui/perf/gpu_probe.h"
#include "gui/perf/perf_profile.h"
#include "gui/perf/perf_settings.h"
#include "gui/perf_state.h"
#include "gui/rag_status.h"
#include "gui/vault_access.h"
#include "infra/config/config_save.h"
#include "infra/config/config_setter.h"
#include "infra/engine/benchmark_records.h"
#include "infra/engine/hardware_facts.h"
#include "infra/engine/hardware_tier.h"
#include "infra/engine/performance_profile.h"

namespace lorvex::gui {
namespace {

CommandResult chat_tune_cancel(CommandContext& ctx, const args::chat_tune_cancel&) {
  ctx.state.runtime->perf->chat_tune_cancel_requested.store(true);
  return nlohmann::json::object();
}

CommandResult rag_gpu_probe_snapshot(CommandContext& ctx, const args::rag_gpu_probe_snapshot&) {
  auto snapshot = gpu_probe_snapshot(*ctx.state.runtime->perf);
  if (!snapshot) return nlohmann::json(nullptr);
  return gpu_probe_snapshot_json(*snapshot);
}

CommandResult rag_gpu_probe_cancel(CommandContext& ctx, const args::rag_gpu_probe_cancel&) {
  auto& perf = *ctx.state.runtime->perf;
  {
    std::lock_guard guard(perf.probe_run_mutex);
    if (perf.probe_run && perf.probe_run->cancel) perf.probe_run->cancel->store(true);
  }
  return nlohmann::json::object();
}

CommandResult rag_perf_profile(CommandContext& ctx, const args::rag_perf_profile&) {
  auto measured = measure_perf_profile(ctx.state, ctx.state.config_file_in_use);
  if (!measured) return std::unexpected(std::move(measured.error()));
  return std::move(*measured);
}

CommandResult rag_perf_redetect(CommandContext& ctx, const args::rag_perf_redetect&) {
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const PerfContext context = make_perf_context(ctx.state);
  auto& perf = *ctx.state.runtime->perf;
  if (perf.gpu_probe_running.load()) {
    return std::unexpected(rag_command_error("RAG_GPU_PROBE_INDEXING_BUSY", true));
  }
  const auto answer = [&]() -> CommandResult {
    auto measured = measure_perf_profile(ctx.state, ctx.state.config_file_in_use);
    if (!measured) return std::unexpected(std::move(measured.error()));
    return std::move(*measured);
  };
  // A running job delivers its own results.
  if (perf.perf_job_running.load()) return answer();
  std::unique_lock config_guard(config::config_lock());
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  config->performance.hardware_profile.clear();
  if (auto failed = save_when_in_use(ctx.state, *config)) return std::unexpected(*failed);
  config_guard.unlock();
  empty_engine_slot(ctx.state.runtime->reranker);
  perf.chat_retune_requested.store(true);
  request_perf_job(context, "manual");
  emit_rag_status(service_handles(ctx.state), open_vault(ctx.state));
  emit_perf_profile(context);
  return answer();
}

// The automatic value of every performance setting a user may pin, in the order they are reset.
constexpr std::pair<std::string_view, std::string_view> kAutomaticSettings[] = {
    {"performance.index_threads", "0"},
    {"performance.chat_threads", "0"},
    {"performance.chat_prefill_chunk", "0"},
    {"performance.chat_gpu_device", ""},
    {"performance.memory_budget_mb", "0"},
    {"performance.vector_precision", "auto"},
    {"rerank.enabled", "true"},
    {"rerank.auto_disable", "true"},
};

CommandResult rag_perf_restore_auto(CommandContext& ctx, const args::rag_perf_restore_auto&) {
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const PerfContext context = make_perf_context(ctx.state);
  std::unique_lock config_guard(config::config_lock());
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  for (const auto& [key, value] : kAutomaticSettings) {
    if (auto set = config::set_config_value(*config, key, value); !set) {
      return std::unexpected(invalid_config_input_error(set.error()));
    }
  }
  if (auto failed = save_when_in_use(ctx.state, *config)) return std::unexpected(*failed);
  config_guard.unlock();
  // The engines are built again with the automatic settings.
  drop_retrieval_engines(*ctx.state.runtime);
  emit_rag_status(service_handles(ctx.state), open_vault(ctx.state));
  request_perf_job(context, "manual");
  emit_perf_profile(context);
  auto measured = measure_perf_profile(ctx.state, ctx.state.config_file_in_use);
  if (!measured) return std::unexpected(std::move(measured.error()));
  return std::move(*measured);
}

// The device the benchmark records recommend for the embedding engine: "gpu" with the best
// accepted record's adapter, "cpu" when records exist but none is accepted, "untested" without an
// embedding record; the configured adapter for the last two.
struct RecommendedDevice {
  std::string outcome;
  std::string device;
};
RecommendedDevice recommended_device(const config::GlobalConfig& config,
                                     const std::vector<engine::GpuAdapter>& adapters) {
  const auto records = engine::read_gpu_benchmarks(config.performance.gpu_benchmark_cache,
                                                   engine::resolved_model_ids(config));
  if (const auto best = best_embedding_record(records, adapters)) return {"gpu", best->device_id};
  const bool measured = std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.model == engine::BenchmarkModelKind::embedding;
  });
  return {measured ? "cpu" : "untested", config.performance.gpu_device_id};
}

std::string adapter_name_of(const std::vector<engine::GpuAdapter>& adapters,
                            const std::string& id) {
  for (const auto& a : adapters) {
    if (a.id == id) return a.name;
  }
  return {};
}

nlohmann::json hardware_tier_json(const engine::HardwareTierResult& view) {
  nlohmann::json tiers = nlohmann::json::array();
  for (const auto& t : view.tiers) {
    tiers.push_back({{"tier", t.tier},
                     {"tierLabel", t.tier_label},
                     {"embeddingModelId", t.embedding_model_id},
                     {"rerankModelId", t.rerank_model_id ? nlohmann::json(*t.rerank_model_id)
                                                         : nlohmann::json(nullptr)},
                     {"rerankEnabled", t.rerank_enabled},
                     {"chatModelId", t.chat_model_id},
                     {"chatModelName", t.chat_model_name},
                     {"estimatedDownloadMb", t.estimated_download_mb}});
  }
  return {{"recommendedTier", view.recommended_tier},
          {"deviceDesc", view.device_desc},
          {"isDiscreteGpu", view.is_discrete_gpu},
          {"tiers", std::move(tiers)}};
}

CommandResult rag_perf_apply_recommended(CommandContext& ctx,
                                         const args::rag_perf_apply_recommended&) {
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const PerfContext context = make_perf_context(ctx.state);
  const auto adapters = enumerate_gpu_adapters();
  std::unique_lock config_guard(config::config_lock());
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const auto [outcome, device] = recommended_device(*config, adapters);
  const auto set = [&](std::string_view key, std::string_view value) {
    return set_setting(*config, key, value);
  };
  if (outcome != "untested") {
    if (auto refused = set("performance.accelerator", outcome)) return std::unexpected(*refused);
    if (auto refused = set("performance.gpu_device_id", device)) return std::unexpected(*refused);
  }
  const std::string device_name = adapter_name_of(adapters, device);
  // The other settings back to automatic; the chat device last.
  for (const auto& [key, value] : kAutomaticSettings) {
    if (key == "performance.chat_gpu_device") continue;
    if (auto refused = set(key, value)) return std::unexpected(*refused);
  }
  if (auto refused = set("performance.chat_gpu_device", "")) return std::unexpected(*refused);
  // The stored chat measurement is forgotten; an unreadable profile is left as it is.
  if (auto stored = engine::read_performance_profile(config->performance.hardware_profile);
      stored && stored->chat) {
    stored->chat.reset();
    engine::write_hardware_profile(config->performance.hardware_profile, *stored);
  }
  if (auto failed = save_when_in_use(ctx.state, *config)) return std::unexpected(*failed);
  config_guard.unlock();
  drop_retrieval_engines(*ctx.state.runtime);
  auto status = publish_perf_rag_status(ctx.state);
  if (!status) return std::unexpected(std::move(status.error()));
  request_perf_job(context, "manual");
  emit_perf_profile(context);
  auto profile = measure_perf_profile(ctx.state, ctx.state.config_file_in_use);
  if (!profile) return std::unexpected(std::move(profile.error()));
  const auto tier = engine::classify_hardware_tier(engine::probe_hardware(), adapters);
  const nlohmann::json& chat_device = (*profile)["effective"]["chat"]["deviceName"];
  return nlohmann::json{
      {"outcome", outcome},
      {"accelerator", config->performance.accelerator},
      {"deviceId", device},
      {"deviceName", device_name},
      {"chatDevice", chat_device.is_string() ? chat_device.get<std::string>() : "CPU"},
      {"status", std::move(*status)},
      {"profile", std::move(*profile)},
      {"hardwareProfile", hardware_tier_json(tier)},
  };
}

CommandResult rag_perf_hardware_profile(CommandContext&, const args::rag_perf_hardware_profile&) {
  return hardware_tier_json(
      engine::classify_hardware_tier(engine::probe_hardware(), enumerate_gpu_adapters()));
}

// Whether reranking may switch itself off on a slow machine; switching that off turns reranking
// back on. The reranker is loaded again under the new settings; the answer is the profile.
CommandResult rag_rerank_set_auto_disable(CommandContext& ctx,
                                          const args::rag_rerank_set_auto_disable& args) {
  const bool auto_disable = args.autoDisable;
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const PerfContext context = make_perf_context(ctx.state);
  auto config = update_settings(ctx.state, [&](config::GlobalConfig& c) {
    if (auto refused = set_setting(c, "rerank.auto_disable", auto_disable ? "true" : "false")) {
      return refused;
    }
    return auto_disable ? std::optional<CommandError>() : set_setting(c, "rerank.enabled", "true");
  });
  if (!config) return std::unexpected(std::move(config.error()));
  empty_engine_slot(ctx.state.runtime->reranker);
  (void)publish_perf_rag_status(ctx.state);
  emit_perf_profile(context);
  auto measured = measure_perf_profile(ctx.state, ctx.state.config_file_in_use);
  if (!measured) return std::unexpected(std::move(measured.error()));
  return std::move(*measured);
}

CommandResult rag_gpu_optimize(CommandContext& ctx, const args::rag_gpu_optimize&) {
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto adapters = enumerate_gpu_adapters();
  std::unique_lock config_guard(config::config_lock());
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const auto [outcome, device] = recommended_device(*config, adapters);
  // The local chat engine goes back to its automatic device (its loaded engine stays).
  if (auto refused = set_setting(*config, "performance.chat_gpu_device", "")) {
    return std::unexpected(*refused);
  }
  if (outcome != "untested") {
    if (auto refused = set_setting(*config, "performance.accelerator", outcome)) {
      return std::unexpected(*refused);
    }
    if (auto refused = set_setting(*config, "performance.gpu_device_id", device)) {
      return std::unexpected(*refused);
    }
    if (auto failed = save_when_in_use(ctx.state, *config)) return std::unexpected(*failed);
  }
  config_guard.unlock();
  if (outcome != "untested") drop_retrieval_engines(*ctx.state.runtime);
  auto status = publish_perf_rag_status(ctx.state);
  if (!status) return std::unexpected(std::move(status.error()));
  return nlohmann::json{{"outcome", outcome},
                        {"accelerator", config->performance.accelerator},
                        {"deviceId", device},
                        {"deviceName", adapter_name_of(adapters, device)},
                        {"status", std::move(*status)}};
}

CommandResult rag_gpu_probe_start(CommandContext& ctx, const args::rag_gpu_probe_start& args) {
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  RuntimeServices& rt = *ctx.state.runtime;
  if (rt.perf->perf_job_running.load()) {
    return std::unexpected(rag_command_error("RAG_PROFILE_BUSY", true));
  }
  if (check_rag_model_ready(rt, ctx.state.config_file_in_use, false).kind !=
      ModelReadiness::Kind::ready) {
    return std::unexpected(rag_command_error("RAG_MODEL_NOT_READY", false));
  }
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  auto ids = validate_gpu_device_ids(args.deviceIds, enumerate_gpu_adapters());
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto vault = open_vault(ctx.state);
  const PerfContext context = make_perf_context(ctx.state);
  auto started = start_gpu_probe_run(context, std::move(*config), std::move(*ids), "manual");
  auto* run = std::get_if<GpuProbeRunContext>(&started);
  if (run == nullptr) {
    // A run (or a job) got there first: the current or last run's record.
    if (auto snapshot = gpu_probe_snapshot(*rt.perf)) return gpu_probe_snapshot_json(*snapshot);
    return std::unexpected(io_error_record());
  }
  auto first = gpu_probe_snapshot(*rt.perf);
  const ServiceHandles handles = service_handles(ctx.state);
  emit_rag_status(handles, vault);
  auto hold = std::make_shared<GateGuard>(std::move(*guard));
  auto shared_run = std::make_shared<GpuProbeRunContext>(std::move(*run));
  const bool spawned = start_detached_thread(
      std::string(kGpuProbeThreadName), [context, hold, shared_run, vault, handles] {
        auto runner = vault ? rag::retrieval_state_for(vault) : nullptr;
        (void)run_gpu_probe(context, runner, std::move(*shared_run),
                            system_gpu_probe_environment());
        if (vault) emit_rag_status(handles, vault, true);
        // The engines are built again with what the run chose.
        drop_retrieval_engines(*context.app.runtime);
      });
  if (!spawned) {
    rt.perf->gpu_probe_running.store(false);
    mark_gpu_probe_failed(context);
    return std::unexpected(io_error_record());
  }
  if (!first) return std::unexpected(io_error_record());
  return gpu_probe_snapshot_json(*first);
}

}  // namespace

const CommandHandler rag_perf_profile_handler = command_handler<rag_perf_profile>();
const CommandHandler rag_perf_redetect_handler = command_handler<rag_perf_redetect>();
const CommandHandler rag_perf_restore_auto_handler = command_handler<rag_perf_restore_auto>();
const CommandHandler rag_perf_apply_recommended_handler =
    command_handler<rag_perf_apply_recommended>();
const CommandHandler rag_gpu_probe_start_handler = command_handler<rag_gpu_probe_start>();
const CommandHandler rag_perf_hardware_profile_handler =
    command_handler<rag_perf_hardware_profile>();
const CommandHandler rag_rerank_set_auto_disable_handler =
    command_handler<rag_rerank_set_auto_disable>();
const CommandHandler rag_gpu_optimize_handler = command_handler<rag_gpu_optimize>();
const CommandHandler rag_gpu_probe_snapshot_handler = command_handler<rag_gpu_probe_snapshot>();
const CommandHandler rag_gpu_probe_cancel_handler = command_handler<rag_gpu_probe_cancel>();
const CommandHandler chat_tune_cancel_handler = command_handler<chat_tune_cancel>();

}  // namespace lorvex::gui
