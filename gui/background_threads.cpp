// The background model threads: see background_threads.h.
#include "gui/background_threads.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "gui/app_log.h"
#include "gui/rag_status.h"
#include "infra/engine/engine_dirs.h"

namespace lorvex::gui {
namespace {

// Runs two detached jobs over the shared runtime hub. The start-up job logs which engines are
// installed, checks the retrieval model, then sends the status for the vault open at that moment.
// The idle job wakes periodically and drops each engine slot whose last use is long enough ago,
// under that slot's own locks. It ends once the hub can no longer be locked.
const char* state_of(bool installed) { return installed ? "ok" : "missing"; }

// Unloads one slot's engine when it has been idle too long; the engine lock is only tried.
template <typename Engine>
bool unload_if_idle(EngineSlot<Engine>& slot, std::chrono::steady_clock::time_point now,
                    const char* message) {
  // A held lock means the engine is busy: the slot is skipped and tried again on the next pass.
  // This lock is taken before the last-use lock; taking them in the opposite order elsewhere could
  // deadlock.
  std::unique_lock engine_lock(slot.engine_mutex, std::try_to_lock);
  if (!engine_lock.owns_lock()) return false;
  std::lock_guard use_lock(slot.last_use_mutex);
  if (!slot.last_use) return false;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - *slot.last_use);
  // Whole seconds, fractions dropped: 299.9 s counts as 299 and stays, 300 is unloaded.
  if (idle.count() <= kIdleUnloadAfter.count() - 1) return false;
  std::shared_ptr<Engine> engine = std::move(slot.engine);
  slot.engine.reset();
  if (!engine) return false;  // a time without an engine stays as it is
  // Gives up the slot's reference while both locks are still held; another owner of the pointer
  // would keep the engine alive.
  engine.reset();
  std::fprintf(stderr, "%s\n", message);
  // With the time cleared, later passes leave at the last-use test until the engine is used again.
  slot.last_use.reset();
  return true;
}

}  // namespace

std::string engine_readiness_line(const std::string& accelerator) {
  using catalog::EnginePackageKind;
  const bool ort = engine::installed_engine_dir(EnginePackageKind::ort).has_value();
  const bool llama = engine::installed_engine_dir(EnginePackageKind::llama).has_value();
  const bool directml = engine::directml_available();
  return std::string("engines ort=") + state_of(ort) + " llama=" + state_of(llama) +
         " directml=" + state_of(directml) + " accelerator=" + accelerator;
}

void startup_model_check(const ServiceHandles& handles) {
  auto config = load_config_for_command(handles.config_file_in_use);
  // A config that fails to load leaves the accelerator empty in the log line, and the model check
  // still runs.
  const std::string accelerator = config ? config->performance.accelerator : std::string();
  append_log_line(engine_readiness_line(accelerator));
  // The answer is kept in the hub, so the page's first status question needs no second check.
  (void)check_rag_model_ready(*handles.runtime, handles.config_file_in_use, false);
  // The mutex covers just the weak-to-shared step; the shared pointer then keeps the vault alive
  // while the status is sent, and is null when no vault is open.
  std::shared_ptr<vault::Vault> open;
  {
    std::lock_guard lock(handles.runtime->open_vault_mutex);
    open = handles.runtime->open_vault.lock();
  }
  emit_rag_status(handles, open);
}

int unload_idle_engines(RuntimeServices& rt, std::chrono::steady_clock::time_point now) {
  int unloaded = 0;
  unloaded += unload_if_idle(rt.speech_engine, now, "Lorvex: speech engine unloaded after idle");
  // The speech engine is handled above this test, so it can be unloaded even during indexing.
  if (!rt.indexing.load()) {
    unloaded +=
        unload_if_idle(rt.embedding_backend, now, "Lorvex: embedding backend unloaded after idle");
    unloaded += unload_if_idle(rt.reranker, now, "Lorvex: reranker unloaded after idle");
  }
  return unloaded;
}

// Sleeps first, so the first pass comes one period after the start, and the thread may outlast the
// hub by up to one period. With the default 30 s period an engine goes roughly 300 to 330 s after
// its last use.
void idle_model_unloader(std::weak_ptr<RuntimeServices> runtime, std::chrono::milliseconds period) {
  for (;;) {
    std::this_thread::sleep_for(period);
    auto hub = runtime.lock();
    if (!hub) return;
    (void)unload_idle_engines(*hub, std::chrono::steady_clock::now());
  }
}

void start_background_model_threads(const AppState& state) {
  try {
    // The handles are made on the calling thread and moved into the closure, since the detached
    // thread may outlive `state`. The thread names are cut short because Linux allows 15
    // characters.
    std::thread([handles = service_handles(state)] {
      (void)pthread_setname_np(pthread_self(), "lorvex-model-st");
      startup_model_check(handles);
    }).detach();
  } catch (const std::system_error&) {
  }
  // A separate try, so a failed start of the first thread does not keep this one from starting.
  try {
    std::thread([weak = std::weak_ptr<RuntimeServices>(state.runtime)] {
      (void)pthread_setname_np(pthread_self(), "lorvex-model-id");
      idle_model_unloader(weak);
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace lorvex::gui
