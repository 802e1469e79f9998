/*
 * Limits events per address by keeping one moment for each instead of a counter. take and peek
 * both run judge under the mutex and differ in whether an allowed event is recorded. The map's
 * keys are views into strings owned by the list's nodes.
 */
#include "api/rate_limit.h"

#include <algorithm>

namespace quillet::server {

namespace {

constexpr RateLimiter::Clock::duration kMinute = std::chrono::minutes(1);

}  // namespace

// At 3 per minute the interval is 20 s and the burst 60 s. A rate of zero counts as one.
RateLimiter::RateLimiter(uint32_t per_minute, size_t max_addresses)
    : interval_(std::max(kMinute / std::max<uint32_t>(per_minute, 1), RateLimiter::Clock::duration(1))),
      burst_(interval_ * std::max<uint32_t>(per_minute, 1)),
      max_addresses_(std::max<size_t>(max_addresses, 1)) {}

RateLimiter::Clock::duration RateLimiter::take(std::string_view address, Clock::time_point now) {
  return judge(address, now, true);
}

RateLimiter::Clock::duration RateLimiter::peek(std::string_view address, Clock::time_point now) {
  return judge(address, now, false);
}

size_t RateLimiter::tracked() {
  std::lock_guard lock(mutex_);
  return recent_.size();
}

RateLimiter::Clock::duration RateLimiter::judge(std::string_view address, Clock::time_point now, bool count) {
  std::lock_guard lock(mutex_);
  auto found = by_address_.find(address);
  const Clock::time_point whole_at =
      found == by_address_.end() ? now : std::max(found->second->whole_at, now);
  // Taking one more would leave the allowance whole only after more than a burst's time.
  const Clock::duration debt = whole_at + interval_ - now;
  // At 2 per minute, after two events at 0 s, whole_at is 60 s. At 1 s the debt is 60 + 30 - 1 =
  // 89 s, so the wait is 29 s.
  if (debt > burst_) return debt - burst_;
  if (!count) return Clock::duration::zero();

  if (found != by_address_.end()) {
    found->second->whole_at = whole_at + interval_;
    recent_.splice(recent_.begin(), recent_, found->second);
    return Clock::duration::zero();
  }
  if (recent_.size() >= max_addresses_) {
    // Erased before the node, whose string the map's key views.
    by_address_.erase(recent_.back().address);
    recent_.pop_back();
  }
  recent_.push_front(Entry{std::string(address), whole_at + interval_});
  // Keyed by the node's own string, since the caller's may not outlive the call.
  by_address_.emplace(recent_.front().address, recent_.begin());
  return Clock::duration::zero();
}

}  // namespace quillet::server
