/*
 * Checks the per-key limits twice over: by scripted steps on one thread, and by many threads
 * entering at once. The scripted cases keep each live share under its request's name, so that
 * later steps can hold, release or end it. After the steps, the counts of each key and the number
 * of tracked keys are compared with what the case expects.
 */
#include "api/workspace_shares.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quillet::server {
namespace {

// One step against shares of 2 requests and 100 bytes per key: a request `name` of `key` enters
// or ends, or holds or releases bytes; `ok` is whether it was let in or its bytes counted.
enum class Op { Enter, End, Hold, Release };
struct Step {
  Op op;
  std::string key;
  std::string name;
  uint64_t bytes = 0;
  // Read for Enter and Hold only; End and Release have no result to check.
  bool ok = true;
};

// Each case starts from fresh shares, so nothing carries over from one to the next. In the case of
// bytes past a key's part, 60 are held, 41 more would make 101 and are refused, and then 40 fit
// exactly; that the 40 fit shows that the refusal counted nothing.
TEST(WorkspaceShares, EachKeyHasItsOwnRequestsAndBytes) {
  const struct {
    std::string name;
    std::vector<Step> steps;
    std::map<std::string, std::pair<size_t, uint64_t>> after;  // key: requests, held bytes
  } cases[] = {
      {"a third request of a key is refused, another key's is not",
       {{Op::Enter, "a", "a1"}, {Op::Enter, "a", "a2"}, {Op::Enter, "a", "a3", 0, false}, {Op::Enter, "b", "b1"}},
       {{"a", {2, 0}}, {"b", {1, 0}}}},
      {"a place comes back when its request ends",
       {{Op::Enter, "a", "a1"}, {Op::Enter, "a", "a2"}, {Op::End, "a", "a1"}, {Op::Enter, "a", "a3"}},
       {{"a", {2, 0}}}},
      {"bytes past a key's part are refused and count nothing",
       {{Op::Enter, "a", "a1"}, {Op::Enter, "a", "a2"}, {Op::Hold, "a", "a1", 60}, {Op::Hold, "a", "a2", 41, false},
        {Op::Hold, "a", "a2", 40}, {Op::Enter, "b", "b1"}, {Op::Hold, "b", "b1", 100}},
       {{"a", {2, 100}}, {"b", {1, 100}}}},
      {"released bytes can be held again",
       {{Op::Enter, "a", "a1"}, {Op::Hold, "a", "a1", 100}, {Op::Release, "a", "a1", 30}, {Op::Hold, "a", "a1", 30}},
       {{"a", {1, 100}}}},
      {"a request gives back no more than it holds",
       {{Op::Enter, "a", "a1"}, {Op::Enter, "a", "a2"}, {Op::Hold, "a", "a1", 50}, {Op::Hold, "a", "a2", 10},
        {Op::Release, "a", "a2", 40}},
       {{"a", {2, 50}}}},
      {"an ending request gives back what it still holds",
       {{Op::Enter, "a", "a1"}, {Op::Enter, "a", "a2"}, {Op::Hold, "a", "a1", 70}, {Op::Hold, "a", "a2", 30},
        {Op::End, "a", "a1"}},
       {{"a", {1, 30}}}},
      {"a key with nothing in flight is forgotten",
       {{Op::Enter, "a", "a1"}, {Op::Hold, "a", "a1", 70}, {Op::End, "a", "a1"}, {Op::Enter, "b", "b1"}},
       {{"a", {0, 0}}, {"b", {1, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceShares shares({.max_requests = 2, .max_held_bytes = 100});
    std::map<std::string, std::shared_ptr<http::Share>> live;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.name);
      switch (step.op) {
        case Op::Enter: {
          auto share = shares.enter(step.key);
          EXPECT_EQ(share != nullptr, step.ok);
          // A refused request gets no entry, so a later Hold or Release under its name would throw
          // from at().
          if (share) live[step.name] = std::move(share);
          break;
        }
        case Op::End:
          // The map has the only reference to the share, so erasing it runs the destructor that
          // gives back the request's place and bytes.
          live.erase(step.name);
          break;
        case Op::Hold:
          EXPECT_EQ(live.at(step.name)->hold(step.bytes), step.ok);
          break;
        case Op::Release:
          live.at(step.name)->release(step.bytes);
          break;
      }
    }
    // Keys expected to have no requests are left out of the count: in the last case "a" is at 0
    // and "b" at 1, so one key is tracked.
    size_t tracked = 0;
    for (const auto& [key, expected] : c.after) {
      EXPECT_EQ(shares.requests(key), expected.first) << key;
      EXPECT_EQ(shares.held_bytes(key), expected.second) << key;
      if (expected.first > 0) ++tracked;
    }
    EXPECT_EQ(shares.tracked(), tracked);
  }
}

// Many threads entering at once never let more than the limit in.
TEST(WorkspaceShares, HoldsUnderConcurrentEntries) {
  WorkspaceShares shares({.max_requests = 3, .max_held_bytes = 100});
  // Sized before the threads start, so each one writes its own slot and the vector never
  // reallocates under them.
  std::vector<std::shared_ptr<http::Share>> taken(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < taken.size(); ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { taken[i] = shares.enter("a"); });
  }
  for (auto& thread : threads) thread.join();
  // The shares that got in are still alive in the vector, so no place is freed during the race and
  // exactly 3 of the 16 succeed.
  EXPECT_EQ(std::ranges::count_if(taken, [](const auto& share) { return share != nullptr; }), 3);
  EXPECT_EQ(shares.requests("a"), 3u);
  // Ends all the shares at once; the last one to go must remove the key's entry.
  taken.clear();
  EXPECT_EQ(shares.tracked(), 0u);
}

}  // namespace
}  // namespace quillet::server
