#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace quillet::server::http
