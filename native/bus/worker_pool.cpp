#include "bus/worker_pool.h"

#include <system_error>

namespace velmora {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout, std::size_t keep)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout), keep_(keep) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  {
    std::lock_guard lock(mu_);
    // Workers leave through the stopping check and stay in threads_; a retired one is in finished_.
    all.swap(threads_);
    for (auto& t : finished_) all.push_back(std::move(t));
    finished_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

std::size_t WorkerPool::threads() {
  reap();
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::submit(std::function<void()> task) {
  reap();
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error&) {
      // No new thread: the task waits for a busy one to come free.
    }
  }
  lock.unlock();
  cv_.notify_one();
}

void WorkerPool::drain() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken) {
      if (threads_.size() <= keep_) continue;
      // Idle too long and not needed: leave, handing our own handle over to be joined.
      const auto self = std::this_thread::get_id();
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() == self) {
          finished_.push_back(std::move(*it));
          threads_.erase(it);
          break;
        }
      }
      return;
    }
    if (queue_.empty()) return;  // stopping
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace velmora
