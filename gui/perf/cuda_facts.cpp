// The CUDA facts cache: see cuda_facts.h. The probe runs without the lock; two callers that find
// the cache empty may both probe, and the later result stays.
#include "gui/perf/cuda_facts.h"

#include <mutex>
#include <shared_mutex>

#include "gui/perf/perf_profile.h"
#include "infra/llama/probe_client.h"

namespace lorvex::gui {
namespace {

std::shared_mutex g_cuda_mutex;
// Empty means no answer is kept yet; a value whose device list is empty is an answer too, and
// stops further probing.
std::optional<engine_package::CudaFacts> g_cuda;

// A device with cc_major 8 and cc_minor 6 becomes the pair {8, 6}, in the order the probe listed
// it.
engine_package::CudaFacts facts_of(const llama::CudaCaps& caps) {
  engine_package::CudaFacts facts;
  facts.driver_version = caps.driver_version;
  for (const llama::CudaDevice& d : caps.devices) facts.devices.push_back({d.cc_major, d.cc_minor});
  return facts;
}

}  // namespace

engine_package::CudaFacts cuda_facts(RuntimeServices& runtime) {
  {
    std::shared_lock lock(g_cuda_mutex);
    if (g_cuda) return *g_cuda;
  }
  const auto& program = device_probe_program();
  const std::filesystem::path executable = program ? program() : std::filesystem::path();
  if (executable.empty()) return {};
  // The shared pointer is copied under its mutex, so the callback keeps the flag alive for the
  // whole probe; a null pointer means no stop is requested.
  std::shared_ptr<std::atomic<bool>> stop;
  {
    std::lock_guard lock(runtime.rag_runner_stop_mutex);
    stop = runtime.rag_runner_stop;
  }
  llama::Request request;
  request.op = llama::ProbeOp::cuda_caps;
  const llama::ProbeOutcome outcome = llama::run_llama_probe(
      executable, request, llama::kProbeDevicesDeadline, [stop] { return stop && stop->load(); },
      [] { return false; });
  if (outcome.kind == llama::ProbeOutcomeKind::cancelled) return {};
  // Stays default-constructed for a failed probe or a reply without CUDA data, and is stored all
  // the same.
  engine_package::CudaFacts facts;
  if (outcome.kind == llama::ProbeOutcomeKind::reply && outcome.reply.cuda) {
    facts = facts_of(*outcome.reply.cuda);
  }
  std::unique_lock lock(g_cuda_mutex);
  g_cuda = facts;
  return facts;
}

// A probe still running in cuda_facts can overwrite this value when it finishes.
void set_cached_cuda_facts(std::optional<engine_package::CudaFacts> facts) {
  std::unique_lock lock(g_cuda_mutex);
  g_cuda = std::move(facts);
}

}  // namespace lorvex::gui
