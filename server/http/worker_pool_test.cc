#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quillet::server::http {
namespace {

// Every job runs exactly once, and the pool runs no more of them at once than it has threads.
TEST(WorkerPool, RunsEveryJobWithinItsThreads) {
  for (size_t threads : {1u, 3u}) {
    std::atomic<int> done = 0;
    std::atomic<size_t> running = 0;
    std::atomic<size_t> most = 0;
    {
      WorkerPool pool(threads);
      for (int i = 0; i < 200; ++i) {
        pool.submit([&] {
          const size_t now = ++running;
          size_t seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          --running;
          ++done;
        });
      }
    }  // waits for the queue to empty
    EXPECT_EQ(done.load(), 200) << threads;
    EXPECT_LE(most.load(), threads);
  }
}

// With its threads busy, the pool queues `max_queued` jobs and refuses the next; every job it
// took runs, the refused one never.
TEST(WorkerPool, QueuesUpToItsBoundThenRefuses) {
  for (size_t max_queued : {1u, 3u}) {
    std::atomic<int> ran = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    {
      WorkerPool pool(1, max_queued);
      ASSERT_TRUE(pool.submit([&] {
        started.set_value();
        released.wait();
        ++ran;
      }));
      started.get_future().wait();  // the one thread is busy
      for (size_t i = 0; i < max_queued; ++i) EXPECT_TRUE(pool.submit([&] { ++ran; })) << max_queued;
      EXPECT_FALSE(pool.submit([&] { ran += 100; })) << max_queued;
      release.set_value();
    }  // runs what it took
    EXPECT_EQ(ran.load(), static_cast<int>(max_queued) + 1);
  }
}

}  // namespace
}  // namespace quillet::server::http
