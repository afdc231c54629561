// The command task pool: see task_pool.h.
#include "gui/task_pool.h"

#include <pthread.h>

#include <algorithm>

namespace lorvex::gui {

// Each submission queues a task under one mutex and starts a worker only when the waiting ones
// cannot cover the queue. Workers take tasks in arrival order and run them unlocked. A worker that
// times out leaves its id behind, and a later submission joins it. A limit of 0 becomes 1, so
// queued tasks can still run.
TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_exit_(idle_exit) {}

TaskPool::~TaskPool() {
  wait_idle();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Joining must happen unlocked, because exiting workers need the mutex.
    threads.swap(threads_);
  }
  work_ready_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void TaskPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  // Join threads that ended on their own, so their handles do not pile up.
  if (!exited_.empty()) {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (std::find(exited_.begin(), exited_.end(), it->get_id()) != exited_.end()) {
        // Brief even under the mutex: the id was recorded under this lock, just before the thread
        // returned.
        it->join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    exited_.clear();
  }
  // With one idle worker and two queued tasks, 1 < 2 starts another thread.
  if (idle_ < queue_.size() && live_ < max_threads_) {
    ++live_;
    threads_.emplace_back([this] { worker_loop(); });
  }
  lock.unlock();
  work_ready_.notify_one();
}

void TaskPool::wait_idle() {
  std::unique_lock lock(mutex_);
  all_done_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void TaskPool::worker_loop() {
  (void)pthread_setname_np(pthread_self(), "lorvex-command");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woke =
        work_ready_.wait_for(lock, idle_exit_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      if (stopping_ || !woke) {
        --live_;
        if (!stopping_) exited_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Counted before unlocking, so wait_idle cannot mistake a task in hand for completion.
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // captured handles are released before the task counts as done
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) all_done_.notify_all();
  }
}

}  // namespace lorvex::gui
