// A pool of threads for blocking work. It grows while every thread is busy (so a
// command that waits long never starves the others) and shrinks when idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

class WorkerPool {
 public:
  // Threads beyond `keep` that sat idle for `idle_timeout` end.
  explicit WorkerPool(std::size_t max_threads = 64, std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                      std::size_t keep = 2);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  // Waits until every submitted task has finished.
  void drain();
  // Threads alive now (busy or idle).
  std::size_t threads();

 private:
  void worker_loop();
  // Joins the threads that ended; called without the lock held.
  void reap();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> finished_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
  std::size_t keep_;
  bool stopping_ = false;
};

}  // namespace velmora
