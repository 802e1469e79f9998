#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillet::server {

// Events per minute per address, with a burst of one minute's worth. An address's state is the
// moment its allowance would be whole again; an address whose allowance is whole needs no state.
// At most `max_addresses` are tracked: past that, the one heard from least recently is forgotten,
// so many addresses cost a bounded table, never more memory.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(uint32_t per_minute, size_t max_addresses);

  // Counts one event from `address` at `now` when it is within the rate and answers zero; else
  // counts nothing and answers how long until it would be within it.
  Clock::duration take(std::string_view address, Clock::time_point now);
  // The same answer, counting nothing.
  Clock::duration peek(std::string_view address, Clock::time_point now);

  size_t tracked();

 private:
  struct Entry {
    std::string address;
    Clock::time_point whole_at;  // when the allowance is whole again
  };
  Clock::duration judge(std::string_view address, Clock::time_point now, bool count);

  Clock::duration interval_;  // the time one event's allowance takes to come back
  Clock::duration burst_;     // a whole allowance, as time
  size_t max_addresses_;
  std::mutex mutex_;
  std::list<Entry> recent_;  // most recently heard from first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_address_;
};

}  // namespace quillet::server
