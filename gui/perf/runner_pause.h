// The pause a measurement holds on the indexing runner, so that indexing does not skew its
// timings: it raises the runner's pause counter and waits, polling, until the runner holds
// between documents, indexing is idle, the stop check answers true or the wait bound passed; the
// measurement proceeds in every case. The counter is lowered when the guard ends, on every path
// (success, error, cancellation, an exception unwinding through it).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "infra/rag/retrieval_state.h"

namespace lorvex::gui {

inline constexpr std::chrono::seconds kRunnerPauseWait{10};
inline constexpr std::chrono::milliseconds kRunnerPausePoll{50};

class RunnerPause {
 public:
  // `runner`: the open vault's retrieval state, or none (then nothing is paused or awaited).
  // `indexing_active`: set while the runner indexes. `stopped`: ends the wait early.
  RunnerPause(std::shared_ptr<rag::RetrievalState> runner, const std::atomic<bool>& indexing_active,
              const std::function<bool()>& stopped,
              std::chrono::milliseconds wait = kRunnerPauseWait);
  ~RunnerPause();
  RunnerPause(const RunnerPause&) = delete;
  RunnerPause& operator=(const RunnerPause&) = delete;

  // Whether the runner was found holding (or idle) before the wait ended.
  bool settled() const { return settled_; }

 private:
  std::shared_ptr<rag::RetrievalState> runner_;
  bool settled_ = false;
};

}  // namespace lorvex::gui
