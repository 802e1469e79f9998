/*
 * Replays timed arrivals against Gathered and checks its answer and its count after each one. The
 * loop plays the caller's part: it calls `sent` whenever a send is due, so a later arrival in the
 * same case starts a new gathering with its own deadline.
 */
#include "proxy/upload_gather.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillet::server::proxy {
namespace {

using std::chrono::milliseconds;

TEST(Gathered, SendsAtTheByteBoundTheDeadlineOrTheEnd) {
  struct Arrival {
    size_t bytes;
    int at_ms;
    bool body_done = false;
    bool held = true;
    bool send;  // what `arrived` answers
  };
  struct Case {
    const char* what;
    GatherLimits limits;
    std::vector<Arrival> arrivals;
  };
  // In the case that counts the wait from the first piece, the piece at 0 ms sets the deadline to
  // 5 ms and the one at 4 ms leaves it there, so the one at 5 ms sends. The piece at 6 ms then
  // sets 11 ms.
  const Case cases[] = {
      {"small pieces wait for the byte bound",
       {10, milliseconds(5)},
       {{.bytes = 3, .at_ms = 0, .send = false},
        {.bytes = 3, .at_ms = 1, .send = false},
        {.bytes = 4, .at_ms = 1, .send = true},
        {.bytes = 1, .at_ms = 2, .send = false}}},
      {"a piece past the bound goes at once", {10, milliseconds(5)}, {{.bytes = 11, .at_ms = 0, .send = true}}},
      {"the wait counts from the first piece gathered",
       {10, milliseconds(5)},
       {{.bytes = 1, .at_ms = 0, .send = false},
        {.bytes = 1, .at_ms = 4, .send = false},
        {.bytes = 1, .at_ms = 5, .send = true},
        {.bytes = 1, .at_ms = 6, .send = false},
        {.bytes = 1, .at_ms = 11, .send = true}}},
      {"the end of the body goes at once",
       {10, milliseconds(5)},
       {{.bytes = 1, .at_ms = 0, .send = false}, {.bytes = 1, .at_ms = 0, .body_done = true, .send = true}}},
      {"an empty end still ends", {10, milliseconds(5)}, {{.bytes = 0, .at_ms = 0, .body_done = true, .send = true}}},
      {"an empty read sends nothing", {10, milliseconds(5)}, {{.bytes = 0, .at_ms = 0, .send = false}}},
      {"a piece the budget cannot hold goes at once",
       {10, milliseconds(5)},
       {{.bytes = 1, .at_ms = 0, .send = false}, {.bytes = 1, .at_ms = 0, .held = false, .send = true}}},
      {"no wait: each piece as it comes", {10, milliseconds(0)}, {{.bytes = 1, .at_ms = 0, .send = true}}},
      {"a byte bound of one: each piece as it comes", {1, milliseconds(5)}, {{.bytes = 1, .at_ms = 0, .send = true}}},
  };
  // An hour past the clock's zero, a deadline that was never set lies in the past and would answer
  // "send" where a case expects to wait.
  const auto start = Gathered::Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    Gathered gathered(c.limits);
    size_t unsent = 0;
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      const auto& a = c.arrivals[i];
      const auto now = start + milliseconds(a.at_ms);
      unsent += a.bytes;
      EXPECT_EQ(gathered.arrived(a.bytes, a.body_done, a.held, now), a.send) << c.what << ", arrival " << i;
      // `arrived` leaves the count standing even when it answers that all goes.
      EXPECT_EQ(gathered.size(), unsent) << c.what << ", arrival " << i;
      if (a.send) {
        gathered.sent();
        unsent = 0;
      } else {
        // The deadline dates from the first piece, so it is at most one wait away from any later
        // one.
        EXPECT_LE(gathered.due(), now + c.limits.wait) << c.what << ", arrival " << i;
      }
    }
  }
}

}  // namespace
}  // namespace quillet::server::proxy
