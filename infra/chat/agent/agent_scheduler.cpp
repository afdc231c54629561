// The per-vault agent scheduler; see agent_scheduler.h.
#include "infra/chat/agent/agent_scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace lorvex::chat_agent {
namespace {

using agent::AgentTaskStatus;

std::string vault_code(const vault::VaultError& e) { return storage_code(e); }

// The statuses in which a worker is expected to hold the task, so that cancel and pause go through
// its run handle.
bool running_status(AgentTaskStatus s) {
  return s == AgentTaskStatus::planning || s == AgentTaskStatus::running;
}

}  // namespace

AgentScheduler::AgentScheduler(std::weak_ptr<vault::Vault> vault,
                               std::shared_ptr<AgentEvents> events,
                               std::shared_ptr<AgentRunServices> services)
    : vault_(std::move(vault)), events_(std::move(events)), services_(std::move(services)) {}

// The ids are queued before the first thread exists, so the workers find them in the given order.
// The scheduler must already be owned by a shared_ptr, as shared_from_this requires.
bool AgentScheduler::start(const std::vector<std::string>& queued, int workers) {
  {
    std::lock_guard lock(queue_mutex_);
    for (const auto& id : queued) queue_.push_back(id);
  }
  int started = 0;
  for (int i = 0; i < workers; ++i) {
    // Counted before the thread is created, so `finished` cannot report true while a started
    // thread has yet to run. The catch takes the count back when creation fails.
    live_workers_.fetch_add(1);
    try {
      std::thread([self = shared_from_this(), i] {
        // Linux limits a thread name to 15 characters; "lorvex-agent-0" has 14. A longer name
        // would be refused, and that result is ignored.
        const std::string name = "lorvex-agent-" + std::to_string(i);
        (void)pthread_setname_np(pthread_self(), name.c_str());
        self->worker_loop();
        self->live_workers_.fetch_sub(1);
      }).detach();
      ++started;
    } catch (const std::system_error&) {
      live_workers_.fetch_sub(1);
    }
  }
  return started > 0;
}

void AgentScheduler::enqueue(std::string task_id) {
  {
    // The inner block releases the lock before the notify, so the woken worker does not have to
    // wait for it.
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task_id));
  }
  wake_.notify_one();
}

std::vector<std::string> AgentScheduler::queued() const {
  std::lock_guard lock(queue_mutex_);
  return {queue_.begin(), queue_.end()};
}

// Gives null when no worker holds the task. The shared pointer keeps the handle valid even if the
// run ends and leaves the map right after the lookup.
std::shared_ptr<AgentRunHandle> AgentScheduler::find_run_handle(std::string_view task_id) const {
  std::lock_guard lock(running_mutex_);
  auto it = running_.find(task_id);
  return it == running_.end() ? nullptr : it->second;
}

void AgentScheduler::worker_loop() {
  for (;;) {
    std::string id;
    {
      std::unique_lock lock(queue_mutex_);
      // The condition is tested again after every wake-up. Shutdown is looked at before the queue,
      // so ids still waiting are not started once it is set.
      wake_.wait(lock, [&] { return shutdown_.load() || !queue_.empty(); });
      if (shutdown_.load()) return;
      id = std::move(queue_.front());
      queue_.pop_front();
    }
    // Without services or an open vault the id is dropped: the task stays queued in the store
    // and is queued again when the vault next opens.
    auto services = services_ ? services_->current() : nullptr;
    if (!services) continue;
    auto vault = vault_.lock();
    if (!vault) continue;
    // A new handle for each run, so a stop reason from an earlier run of the same task cannot
    // carry over.
    auto handle = std::make_shared<AgentRunHandle>();
    handle->vault_released = vault_released_;
    {
      std::lock_guard lock(running_mutex_);
      // Registered before the run moves the task to planning, so a cancel or pause that reads this
      // status can find the handle.
      running_[id] = handle;
    }
    // shutdown() may have gone through the map just before this entry was added. It raises its
    // flag first, so either it sees the entry or this test sees the flag.
    if (shutdown_.load()) handle->request(AgentStopReason::shutdown);
    try {
      run_agent_task(services, vault, id, *handle, events_);
    } catch (const std::exception&) {
      // A fault of the run: the task ends failed with "internal", whatever failed.
      if (!vault_released_->load()) fail_internal(*vault, id);
    }
    {
      std::lock_guard lock(running_mutex_);
      running_.erase(id);
    }
  }
}

void AgentScheduler::fail_internal(vault::Vault& vault, const std::string& task_id) {
  // Loaded afresh because the run may have moved the task on before it failed, and the transition
  // starts from the current status.
  auto task = agent::load_agent_task(vault, task_id);
  if (!task) return;
  agent::AgentTaskPatch patch;
  patch.error_code = "internal";
  auto failed =
      agent::transition_agent_task(vault, task_id, task->status, AgentTaskStatus::failed, patch);
  if (!failed) return;
  events_->status(*failed);
  events_->error(*failed, "internal");
}

std::expected<agent::AgentTask, std::string> AgentScheduler::transition_and_emit(
    vault::Vault& vault, const agent::AgentTask& task, AgentTaskStatus to,
    std::optional<agent::SuspendReason> reason) {
  agent::AgentTaskPatch patch;
  patch.suspend_reason = reason;
  auto moved = agent::transition_agent_task(vault, task.id, task.status, to, patch);
  if (!moved) return std::unexpected(vault_code(moved.error()));
  events_->status(*moved);
  return std::move(*moved);
}

// A task held by a worker is only asked to stop: success is returned at once, and the cancelled
// status follows when its loop ends. Any other active task is changed here directly and taken off
// the queue.
std::expected<void, std::string> AgentScheduler::cancel_task(std::string_view task_id) {
  auto vault = vault_.lock();
  if (!vault) return std::unexpected("VAULT_NOT_OPEN");
  auto task = agent::load_agent_task(*vault, task_id);
  if (!task) return std::unexpected(vault_code(task.error()));
  if (!agent::agent_task_active(task->status)) {
    return std::unexpected(std::string(agent::kAgentInvalidTransition));
  }
  if (running_status(task->status)) {
    // Without a handle no worker holds the task despite its status, so it falls through to the
    // direct change below.
    if (auto handle = find_run_handle(task_id)) {
      handle->request(AgentStopReason::cancel);
      return {};
    }
  }
  auto cancelled = transition_and_emit(*vault, *task, AgentTaskStatus::cancelled, std::nullopt);
  if (!cancelled) return std::unexpected(cancelled.error());
  std::lock_guard lock(queue_mutex_);
  std::erase(queue_, std::string(task_id));
  return {};
}

// Only a planning or running task can be paused; a queued one is refused. As with cancel, a live
// run is asked and changes its own status later.
std::expected<void, std::string> AgentScheduler::pause_task(std::string_view task_id) {
  auto vault = vault_.lock();
  if (!vault) return std::unexpected("VAULT_NOT_OPEN");
  auto task = agent::load_agent_task(*vault, task_id);
  if (!task) return std::unexpected(vault_code(task.error()));
  if (!running_status(task->status)) {
    return std::unexpected(std::string(agent::kAgentInvalidTransition));
  }
  if (auto handle = find_run_handle(task_id)) {
    handle->request(AgentStopReason::pause);
    return {};
  }
  auto paused =
      transition_and_emit(*vault, *task, AgentTaskStatus::suspended, agent::SuspendReason::paused);
  if (!paused) return std::unexpected(paused.error());
  return {};
}

std::expected<agent::AgentTask, std::string> AgentScheduler::resume_task(std::string_view task_id) {
  auto vault = vault_.lock();
  if (!vault) return std::unexpected("VAULT_NOT_OPEN");
  auto task = agent::load_agent_task(*vault, task_id);
  if (!task) return std::unexpected(vault_code(task.error()));
  // A task suspended by a question to the user is refused here; it goes on through reply_task,
  // which brings the answer.
  if (task->status != AgentTaskStatus::suspended ||
      (task->suspend_reason != agent::SuspendReason::paused &&
       task->suspend_reason != agent::SuspendReason::interrupted)) {
    return std::unexpected(std::string(agent::kAgentInvalidTransition));
  }
  // The store is changed before the id is queued. Otherwise a worker could take the id while the
  // task is still suspended.
  auto queued = transition_and_emit(*vault, *task, AgentTaskStatus::queued, std::nullopt);
  if (!queued) return queued;
  enqueue(queued->id);
  return queued;
}

std::expected<agent::AgentTask, std::string> AgentScheduler::reply_task(std::string_view task_id,
                                                                        std::string_view answer) {
  auto vault = vault_.lock();
  if (!vault) return std::unexpected("VAULT_NOT_OPEN");
  auto task = agent::reply_to_ask(*vault, task_id, answer);
  if (!task) {
    // An integrity error gets a code of its own, apart from the general storage codes.
    if (task.error().is(vault::VaultError::Kind::Integrity)) {
      return std::unexpected("task_messages_unreadable");
    }
    return std::unexpected(vault_code(task.error()));
  }
  // Sent before the id is queued, so this status goes out ahead of the planning status of the
  // worker that takes the task.
  events_->status(*task);
  enqueue(task->id);
  return std::move(*task);
}

void AgentScheduler::shutdown() {
  // Raised before the map is walked; the test in worker_loop after registering a run relies on
  // this order.
  shutdown_.exchange(true);
  {
    std::lock_guard lock(running_mutex_);
    for (auto& [id, handle] : running_) handle->request(AgentStopReason::shutdown);
  }
  {
    // Taking this lock also matters for the wake-up: a worker that tested the flag just before it
    // was raised is already waiting once the lock is free, so the notify below reaches it.
    std::lock_guard lock(queue_mutex_);
    queue_.clear();
  }
  wake_.notify_all();
}

}  // namespace lorvex::chat_agent
