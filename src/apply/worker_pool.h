#pragma once

// A fixed set of worker threads taking tasks in the order they were handed out. The workers start with
// the terminating signals blocked, so that the run's handlers (fs/temp_file.h) run on the main thread.

#include <condition_variable>
#include <string>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();  // finishes the tasks handed out, then joins the threads
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  int size() const { return static_cast<int>(threads_.size()); }

 private:
  void work();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The number of workers for a run: PATCH_APPLY_JOBS when it is set and not empty (a whole number from
// 1 on), else the online processors; at most max_workers. 1 is the single-threaded run. `error` says why a setting
// was refused (then -1).
int worker_count(const char* setting, std::string& error);

constexpr int max_workers = 8;
