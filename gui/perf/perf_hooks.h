// The performance side's part in the start of a vault runtime and in the first load of the
// embedding engine:
// - the warm-up's performance profile detection: the local engine's devices are probed once (when
//   its libraries are installed), the page gets the profile, the stored rerank measurement sets
//   the open vault's rerank pool, and a performance job starts when a rerank measurement or a
//   chat engine tuning is missing or stale;
// - the automatic GPU probe the embedding loader runs while the automatic device choice has no
//   benchmark record yet: a run with the trigger "auto" on the loading thread, after waiting
//   (bounded) for a running performance job.
// `install_perf_hooks` puts both in place; the programs call it once at start.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/perf/gpu_probe.h"
#include "infra/config/global_config.h"
#include "infra/vault/vault.h"

namespace lorvex::gui {

inline constexpr std::chrono::seconds kAutoProbeJobWait{40};
inline constexpr std::chrono::milliseconds kAutoProbeJobPoll{200};

void detect_perf_profile(const ServiceHandles& handles, const std::weak_ptr<vault::Vault>& vault);

// The configuration the run leaves, or none when it could not start (a job or a probe runs).
std::optional<config::GlobalConfig> run_auto_gpu_probe(
    const ServiceHandles& handles, const config::GlobalConfig& config,
    const std::vector<std::string>& adapter_ids,
    const GpuProbeEnvironment& environment = system_gpu_probe_environment(),
    std::chrono::milliseconds job_wait = kAutoProbeJobWait);

void install_perf_hooks();

}  // namespace lorvex::gui
