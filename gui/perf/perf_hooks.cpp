// The performance hooks: see perf_hooks.h.
#include "gui/perf/perf_hooks.h"

#include <thread>

#include "gui/app_log.h"
#include "gui/engine_loaders.h"
#include "gui/model_warmup.h"
#include "gui/perf/perf_job.h"
#include "gui/perf/perf_profile.h"

namespace lorvex::gui {

void detect_perf_profile(const ServiceHandles& handles, const std::weak_ptr<vault::Vault>& vault) {
  const PerfContext context = perf_context_of(handles, vault);
  // The device probe emits the profile when it found devices; otherwise the page still gets the
  // profile once at start.
  auto shown = probe_devices_and_emit(context);
  if (!shown) shown = emit_perf_profile(context);
  if (shown) append_log_line("performance profile at start: " + perf_profile_summary(*shown));
  // The stored measurement takes effect now: a job finds nothing to measure while it holds.
  apply_perf_profile(context, open_runner_state(context));
  request_perf_job(context, "manual");
}

std::optional<config::GlobalConfig> run_auto_gpu_probe(const ServiceHandles& handles,
                                                       const config::GlobalConfig& config,
                                                       const std::vector<std::string>& adapter_ids,
                                                       const GpuProbeEnvironment& environment,
                                                       std::chrono::milliseconds job_wait) {
  const PerfContext context = perf_context_of(handles);
  auto& perf = *handles.runtime->perf;
  const auto deadline = std::chrono::steady_clock::now() + job_wait;
  while (perf.perf_job_running.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kAutoProbeJobPoll);
  }
  auto started = start_gpu_probe_run(context, config, adapter_ids, "auto");
  auto* run = std::get_if<GpuProbeRunContext>(&started);
  if (run == nullptr) return std::nullopt;
  return run_gpu_probe(context, nullptr, std::move(*run), environment);
}

void install_perf_hooks() {
  perf_profile_detection() = detect_perf_profile;
  auto_gpu_probe() = [](const ServiceHandles& handles, const config::GlobalConfig& config,
                        const std::vector<std::string>& ids) {
    return run_auto_gpu_probe(handles, config, ids);
  };
}

}  // namespace lorvex::gui
