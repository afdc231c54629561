// The indexing runner pause: see runner_pause.h.
#include "gui/perf/runner_pause.h"

#include <thread>

namespace lorvex::gui {

RunnerPause::RunnerPause(std::shared_ptr<rag::RetrievalState> runner,
                         const std::atomic<bool>& indexing_active,
                         const std::function<bool()>& stopped, std::chrono::milliseconds wait)
    : runner_(std::move(runner)) {
  if (!runner_) return;
  // Raised before the first look at the flags, so the request to hold is already visible while
  // this waits. The loop tests for a settled runner ahead of the stop check and the deadline, so
  // even a zero wait can settle.
  runner_->probe_busy.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (!indexing_active.load() || runner_->rag_runner_paused.load()) {
      settled_ = true;
      return;
    }
    if (stopped && stopped()) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kRunnerPausePoll);
  }
}

RunnerPause::~RunnerPause() {
  // Takes back only this guard's own count, so other pauses that overlap it stay in force.
  if (runner_) runner_->probe_busy.fetch_sub(1);
}

}  // namespace lorvex::gui
