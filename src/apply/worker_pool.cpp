/*
 * Runs queued tasks on a fixed set of threads that share one deque, one lock and one condition
 * variable. Submitting appends a task and wakes one worker; each worker loops, taking the front
 * task under the lock and running it. Destruction raises a flag that workers heed only once the
 * deque is empty, then joins them. The thread count comes from a setting or from the online
 * processors.
 */
#include "apply/worker_pool.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "common/whole_number.h"

WorkerPool::WorkerPool(int threads) {
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  // The threads inherit this mask; the main thread gets its own back right after.
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // Set under the lock, so that no worker can test the flag, miss the notification and then
    // sleep for good.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, nothing left
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the lock released, so other workers can take tasks meanwhile and a task may itself
    // submit. An exception leaving it would end the process.
    task();
  }
}

int worker_count(const char* setting, std::string& error) {
  if (setting == nullptr || *setting == '\0') {
    // sysconf gives -1 when it cannot tell, which falls back to one worker.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) return 1;
    return online > max_workers ? max_workers : static_cast<int>(online);
  }
  int value = 0;
  if (!parse_whole_number(setting, value) || value < 1) {
    error = std::string("PATCH_APPLY_JOBS must be a whole number from 1 on, not '") + setting + "'";
    return -1;
  }
  return value > max_workers ? max_workers : static_cast<int>(value);
}
