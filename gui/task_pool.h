// The threads that run the asynchronous commands: a pool that grows a thread whenever a task
// arrives and every thread is busy (up to a bound, then tasks queue), so a long vault job never
// holds up a short command, and idle threads end after a while.
//
// Tasks are detached: nothing cancels them, and each one replies to its own caller. `wait_idle`
// returns once every submitted task has finished; the destructor waits for that too and then
// joins the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lorvex::gui {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 64,
                    std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);
  void wait_idle();
  std::size_t thread_count() const;

 private:
  void worker_loop();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> exited_;  // threads that ended on their own, still to be joined
  std::size_t idle_ = 0;
  std::size_t running_ = 0;  // tasks taken from the queue and not yet finished
  std::size_t live_ = 0;     // threads started and not yet ended
  bool stopping_ = false;
};

}  // namespace lorvex::gui
