// The worker pool: threads on demand up to the ceiling, queued jobs past it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

#include "server/pool.h"

using namespace velk::server;
using namespace std::chrono_literals;

namespace {

TEST(GrowingPool, StartsThreadsAsJobsNeedThemUpToTheCeiling) {
  GrowingPool pool(3);
  EXPECT_EQ(pool.Threads(), 0u);

  // One job at a time reuses the same worker, once it is back waiting.
  for (int i = 0; i < 5; ++i) {
    std::latch done(1);
    pool.enqueue([&] { done.count_down(); });
    done.wait();
    for (int w = 0; w < 400 && pool.Idle() == 0; ++w) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool.Threads(), 1u);

  // Five blocked jobs: three run at once, two wait, and all finish once released.
  std::atomic<int> running = 0, peak = 0, finished = 0;
  std::latch release(1);
  for (int i = 0; i < 5; ++i)
    pool.enqueue([&] {
      int now = ++running;
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
      }
      release.wait();
      --running;
      ++finished;
    });
  for (int i = 0; i < 200 && running < 3; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running, 3);
  EXPECT_EQ(pool.Threads(), 3u);
  release.count_down();
  pool.shutdown();  // queued jobs still run before the workers leave
  EXPECT_EQ(finished, 5);
  EXPECT_EQ(peak, 3);
}

}  // namespace
