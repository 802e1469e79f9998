#pragma once

#include <chrono>
#include <cstddef>

namespace quillet::server::proxy {

// The most that can be gathered: what one read of the client's body takes.
inline constexpr size_t kMostGatheredBytes = 64 * 1024;

// How a streamed upload's small pieces are gathered before they go upstream: a client that
// writes each row as its own chunk would otherwise cost a write upstream per row.
struct GatherLimits {
  size_t bytes = kMostGatheredBytes;   // what is gathered goes once it reaches this many bytes
  std::chrono::milliseconds wait{10};  // and no piece waits longer than this
};

// The bytes of one upload gathered and not yet sent. Time is given, not read, so that the
// bounds can be checked without waiting.
class Gathered {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Gathered(GatherLimits limits) : limits_(limits) {}

  // `bytes` more arrived at `now`. Whether everything gathered goes upstream now: the body
  // ended, the byte bound is reached, no wait is allowed, or the piece could not be held
  // (`held`: it was counted against the held-bytes budget).
  bool arrived(size_t bytes, bool body_done, bool held, Clock::time_point now);
  // When what is gathered must have gone, however little more arrives.
  Clock::time_point due() const { return due_; }
  size_t size() const { return size_; }
  // Everything gathered went upstream.
  void sent() { size_ = 0; }

 private:
  GatherLimits limits_;
  size_t size_ = 0;
  Clock::time_point due_{};
};

}  // namespace quillet::server::proxy
