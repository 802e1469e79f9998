#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillet::json {

// How much of a text has arrived, for a reader that follows it as it comes. Bytes below the count
// are in place before the count says so and never change afterwards.
class Arrival {
 public:
  virtual ~Arrival() = default;
  // Waits until more than `have` bytes have arrived, or no more will; the count arrived.
  virtual size_t wait_beyond(size_t have) = 0;
};

// The count, raised by the thread that receives the text for one that reads along.
class ArrivalCount final : public Arrival {
 public:
  void arrived(size_t bytes) {
    state_.store(bytes, std::memory_order_release);
    state_.notify_all();
  }
  // No more bytes will come, whether all have arrived or not.
  void end() {
    state_.fetch_or(kEnded, std::memory_order_release);
    state_.notify_all();
  }
  size_t wait_beyond(size_t have) override {
    while (true) {
      const uint64_t state = state_.load(std::memory_order_acquire);
      if ((state & ~kEnded) > have || (state & kEnded) != 0) return static_cast<size_t>(state & ~kEnded);
      state_.wait(state, std::memory_order_acquire);
    }
  }

 private:
  static constexpr uint64_t kEnded = uint64_t{1} << 63;
  std::atomic<uint64_t> state_{0};
};

}  // namespace quillet::json
