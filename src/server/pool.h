// The server's worker pool: threads are started as requests need them, up to a
// ceiling, and then kept. Starting all of them up front would put tens of thread
// creations between start-up and the first answer.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velk::server {

class GrowingPool {
 public:
  explicit GrowingPool(size_t max_threads) : max_(max_threads) {}
  ~GrowingPool();

  // Queues a job; starts a new worker when none is idle and the ceiling allows.
  // Past the ceiling jobs wait for a free worker.
  void enqueue(std::function<void()> fn);
  // Lets the workers finish the queued jobs, then joins them.
  void shutdown();

  size_t Threads() const;
  // Workers waiting for a job.
  size_t Idle() const;

 private:
  void work();

  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velk::server
