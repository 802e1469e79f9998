#include "http/worker_pool.h"

namespace quillet::server::http {

WorkerPool::WorkerPool(size_t threads, size_t max_queued)
    : limit_(max_queued > std::numeric_limits<size_t>::max() - threads ? std::numeric_limits<size_t>::max()
                                                                         : threads + max_queued) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Counted with the running ones: a job that a thread winding down is about to take does not
    // wait, so a bound of 1 still takes the job sent right behind the one that just ended.
    if (jobs_.size() + busy_ >= limit_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    job = nullptr;  // what it holds is released outside the lock
    lock.lock();
    --busy_;
  }
}

}  // namespace quillet::server::http
