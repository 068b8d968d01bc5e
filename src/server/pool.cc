/*
 * Runs queued jobs in order of arrival on threads that enqueue adds on demand and shutdown joins.
 * The queue, idle count and stop flag are all guarded by one mutex.
 */
#include "server/pool.h"

namespace velk::server {

GrowingPool::~GrowingPool() { shutdown(); }

void GrowingPool::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(fn));
  // Every queued job beyond the idle workers wants a thread of its own.
  if (jobs_.size() > idle_ && threads_.size() < max_ && !stopping_)
    threads_.emplace_back([this] { work(); });
  else
    cv_.notify_one();
}

void GrowingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taking the threads out lets join run without the lock, which workers need to finish; a
    // second shutdown finds none left to join.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

size_t GrowingPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t GrowingPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void GrowingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      // Checked only once the queue is empty, so jobs queued before the stop still run.
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      continue;
    }
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace velk::server
