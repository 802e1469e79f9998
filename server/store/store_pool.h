#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillet::server {

// The threads that make the store's calls for requests, apart from the I/O threads and the
// rewrite workers: a store that stops answering parks these alone. At most `max_queued` jobs
// wait for a thread; one more is refused, so that an outage turns into quick refusals rather
// than a queue that grows without end. A `max_queued` of at least 1 leaves room for the job a
// request sends right behind the one that just ended on a thread still winding down.
class StorePool {
 public:
  StorePool(size_t threads, size_t max_queued);
  // Runs the jobs in hand and the queued ones, then joins.
  ~StorePool();
  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;

  // False, dropping `job` unrun, when `max_queued` jobs wait already.
  bool submit(std::function<void()> job);

 private:
  void run();

  const size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t busy_ = 0;  // threads running a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quillet::server
