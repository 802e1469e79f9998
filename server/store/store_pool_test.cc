#include "store/store_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quillet::server {
namespace {

// With its threads busy, the pool queues `max_queued` jobs and refuses the next; every job it
// took runs, the refused one never.
TEST(StorePool, QueuesUpToItsBoundThenRefuses) {
  for (size_t max_queued : {1u, 3u}) {
    std::atomic<int> ran = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    {
      StorePool pool(1, max_queued);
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
}  // namespace quillet::server
