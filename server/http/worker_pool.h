#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace quillet::server::http {

// A fixed number of threads running jobs in the order they were submitted. At most `max_queued`
// jobs wait for a thread; one more is refused, so that threads stuck on something slow (a store
// that stopped answering) turn into quick refusals rather than a queue that grows without end.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads, size_t max_queued = std::numeric_limits<size_t>::max());
  // Waits for the jobs in hand and the queued ones to finish.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False, dropping `job` unrun, when `max_queued` jobs wait already.
  bool submit(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t busy_ = 0;   // threads running a job
  size_t limit_ = 0;  // jobs queued and running at most
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quillet::server::http
