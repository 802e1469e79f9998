/*
 * Tests the limiter with made-up times instead of sleeping, so waits can be compared exactly. The
 * cases cover the rate and its refill, peeking without counting, and the bound on tracked
 * addresses.
 */
#include "api/rate_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::server {
namespace {

using std::chrono::seconds;
using Clock = RateLimiter::Clock;

// One event: at `at` seconds, from `address`, expecting this wait (zero: let through).
struct Step {
  double at;
  std::string address;
  Clock::duration wait;
};

// Seconds counted from the clock's zero point; fractions are cut to whole clock ticks.
Clock::time_point at(double s) {
  return Clock::time_point() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

TEST(RateLimiter, CountsEachAddressAgainstItsRate) {
  const Clock::duration zero{};
  const struct {
    std::string name;
    uint32_t per_minute;
    std::vector<Step> steps;
  } cases[] = {
      {"under and at the limit", 3, {{0, "a", zero}, {0, "a", zero}, {0, "a", zero}}},
      {"past the limit waits for one event's share of the minute",
       3, {{0, "a", zero}, {0, "a", zero}, {0, "a", zero}, {0, "a", seconds(20)}, {5, "a", seconds(15)}}},
      {"a refused event is not counted",
       2, {{0, "a", zero}, {0, "a", zero}, {1, "a", seconds(29)}, {1, "a", seconds(29)}, {30, "a", zero}}},
      {"refills one share at a time",
       2, {{0, "a", zero}, {0, "a", zero}, {30, "a", zero}, {30, "a", seconds(30)}, {60, "a", zero}}},
      {"a quiet minute refills all of it",
       2, {{0, "a", zero}, {0, "a", zero}, {100, "a", zero}, {100, "a", zero}, {100, "a", seconds(30)}}},
      {"addresses are counted apart",
       1, {{0, "10.0.0.1", zero}, {0, "10.0.0.2", zero}, {0, "10.0.0.1", seconds(60)}, {0, "::1:2", zero}}},
  };
  for (const auto& c : cases) {
    RateLimiter limiter(c.per_minute, 100);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // peek runs first with the same time and must foretell what take answers. If peek counted,
      // the take after it would see one event too many and the waits would be off.
      EXPECT_EQ(limiter.peek(step.address, at(step.at)), step.wait) << c.name << ", step " << i;
      EXPECT_EQ(limiter.take(step.address, at(step.at)), step.wait) << c.name << ", step " << i;
    }
  }
}

TEST(RateLimiter, PeekCountsNothing) {
  RateLimiter limiter(1, 10);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limiter.peek("a", at(0)), Clock::duration::zero());
  // Peeking at an unknown address must not create an entry either, or mere questions could fill
  // the table.
  EXPECT_EQ(limiter.tracked(), 0u);
  EXPECT_EQ(limiter.take("a", at(0)), Clock::duration::zero());
  EXPECT_EQ(limiter.peek("a", at(0)), seconds(60));
}

TEST(RateLimiter, ManyAddressesKeepTheTableBounded) {
  RateLimiter limiter(1, 4);
  // The last value, 9999, is 39 * 256 + 15, so the final address ends in 39.15. All events share
  // one moment, so entries leave because the table is full, not because time passed.
  for (int i = 0; i < 10000; ++i) {
    EXPECT_EQ(limiter.take("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), at(0)),
              Clock::duration::zero());
  }
  EXPECT_EQ(limiter.tracked(), 4u);
  // The most recent addresses are still counted; the first, long forgotten, starts afresh.
  EXPECT_EQ(limiter.take("10.0.39.15", at(0)), seconds(60));
  // The first address was pushed out, so its used-up allowance is forgotten and it is let through.
  // Adding it again pushes out another, which keeps the count at 4.
  EXPECT_EQ(limiter.take("10.0.0.0", at(0)), Clock::duration::zero());
  EXPECT_EQ(limiter.tracked(), 4u);
}

}  // namespace
}  // namespace quillet::server
