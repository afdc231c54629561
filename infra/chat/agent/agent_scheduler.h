// The per-vault agent scheduler: a queue of task ids, the map of running tasks with their stop
// requests, and the worker threads ("lorvex-agent-0", "lorvex-agent-1") that take ids from the
// front of the queue and run them (`run_agent_task`).
//
// Locks: the queue lock (with its wake-up signal) and the running-map lock are never held
// together, and neither is held while the vault's connection lock is taken, a model is called
// or an event goes out. The scheduler keeps only a weak reference to the vault; each run takes
// its own strong one for the run's duration. Worker threads are detached and keep the scheduler
// alive; `finished` says when the last one ended, so the owner can wait for them with a
// deadline and let them go after it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/chat/agent/agent_run.h"

namespace lorvex::chat_agent {

class AgentScheduler : public std::enable_shared_from_this<AgentScheduler> {
 public:
  AgentScheduler(std::weak_ptr<vault::Vault> vault, std::shared_ptr<AgentEvents> events,
                 std::shared_ptr<AgentRunServices> services);

  // Queues `queued` in order and starts `workers` threads; false when no thread could start
  // (the threads already started keep running until `shutdown`).
  bool start(const std::vector<std::string>& queued, int workers = 2);

  // Appends the id at the back of the queue and wakes one worker.
  void enqueue(std::string task_id);
  std::vector<std::string> queued() const;

  std::shared_ptr<AgentRunHandle> find_run_handle(std::string_view task_id) const;

  // The task control of the commands; errors are command codes (AGENT_TASK_NOT_FOUND,
  // AGENT_INVALID_TRANSITION, VAULT_NOT_OPEN, CHAT_STORAGE_FAILED).
  std::expected<void, std::string> cancel_task(std::string_view task_id);
  std::expected<void, std::string> pause_task(std::string_view task_id);
  std::expected<agent::AgentTask, std::string> resume_task(std::string_view task_id);
  std::expected<agent::AgentTask, std::string> reply_task(std::string_view task_id,
                                                          std::string_view answer);

  // Raises the stop flag, asks every run to stop (as interrupted), empties the queue and wakes
  // the idle workers.
  void shutdown();
  bool finished() const { return live_workers_.load() == 0; }
  // The vault's runtime let the workers go: runs still under way write nothing more.
  void release_vault() { vault_released_->store(true); }

  std::shared_ptr<vault::Vault> vault() const { return vault_.lock(); }
  const std::shared_ptr<AgentEvents>& events() const { return events_; }
  const std::shared_ptr<AgentRunServices>& run_services() const { return services_; }

 private:
  void worker_loop();
  // A run that ended by a fault leaves its task failed with "internal" (errors ignored).
  void fail_internal(vault::Vault& vault, const std::string& task_id);
  // `transition_agent_task` from the task's status, then the status event; the code on failure.
  std::expected<agent::AgentTask, std::string> transition_and_emit(
      vault::Vault& vault, const agent::AgentTask& task, agent::AgentTaskStatus to,
      std::optional<agent::SuspendReason> reason);

  std::weak_ptr<vault::Vault> vault_;
  std::shared_ptr<AgentEvents> events_;
  std::shared_ptr<AgentRunServices> services_;
  mutable std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  mutable std::mutex running_mutex_;
  std::map<std::string, std::shared_ptr<AgentRunHandle>, std::less<>> running_;
  std::atomic<bool> shutdown_{false};
  std::shared_ptr<std::atomic<bool>> vault_released_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> live_workers_{0};
};

}  // namespace lorvex::chat_agent
