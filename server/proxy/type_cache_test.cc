/*
 * Drives TypeCache through storing, finding, expiry, eviction by size, key building and use from
 * several threads. Apart from the thread test, which runs on the cache's default clock, the tests
 * of stored entries use a fixture whose time moves only when a test adds to `now`, so expiry is
 * checked to the second without waiting. The order of stores and time steps matters, as each
 * expectation follows from the age of entries stored earlier in the same test.
 */
#include "proxy/type_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillet::server::proxy {
namespace {

using namespace std::chrono_literals;

TableColumns columns_of(std::string type, size_t count = 1) {
  TableColumns columns;
  for (size_t i = 0; i < count; ++i) {
    std::string name = "c";
    name += std::to_string(i);
    columns.columns.emplace_back(std::move(name), type);
  }
  return columns;
}

// The cache's clock reads `now` through the captured `this`, so a fixture must stay where it was
// built.
struct Fixture {
  std::chrono::steady_clock::time_point now{};
  TypeCache cache;
  explicit Fixture(size_t max_bytes = size_t{1} << 20) : cache(10s, max_bytes, [this] { return now; }) {}
};

TEST(TypeCache, RemembersForItsTimeOnly) {
  Fixture f;
  f.cache.store("k", columns_of("UInt32"));
  f.now += 9s;
  ASSERT_TRUE(f.cache.find("k").has_value());
  EXPECT_EQ(f.cache.find("k")->columns.front().second, "UInt32");
  // At 9 s the entry was still there; at exactly 10 s it is gone, so the lifetime's end is
  // exclusive.
  f.now += 1s;
  EXPECT_FALSE(f.cache.find("k").has_value());
  EXPECT_EQ(f.cache.size(), 0u);
  f.cache.store("k", columns_of("String"));
  f.cache.forget("k");
  EXPECT_FALSE(f.cache.find("k").has_value());
  EXPECT_EQ(f.cache.bytes(), 0u);
}

TEST(TypeCache, FreesExpiredEntriesWhateverKeyIsAsked) {
  Fixture f;
  for (int i = 0; i < 100; ++i) {
    std::string key = "old";
    key += std::to_string(i);
    f.cache.store(key, columns_of("String", 100));
  }
  f.now += 5s;
  f.cache.store("young", columns_of("UInt8"));
  f.now += 5s;
  // Nothing asks for the old keys again: the next store frees them, and so does a sweep.
  f.cache.store("other", columns_of("UInt8"));
  // At 10 s the hundred old entries have run out, while "young" is 5 s old and "other" is new,
  // which leaves two.
  EXPECT_EQ(f.cache.size(), 2u);
  f.now += 5s;
  f.cache.sweep();
  // At 15 s "young" reaches its 10 s and the sweep drops it; "other" is 5 s old.
  EXPECT_EQ(f.cache.size(), 1u);
  EXPECT_TRUE(f.cache.find("other").has_value());
  f.now += 5s;
  EXPECT_FALSE(f.cache.find("unrelated").has_value());
  EXPECT_EQ(f.cache.size(), 0u);
  EXPECT_EQ(f.cache.bytes(), 0u);
}

TEST(TypeCache, StaysWithinItsBytesOldestGoingFirst) {
  const auto big = columns_of("LowCardinality(Nullable(String))", 50);
  const size_t one = TypeCache::cost("t00", big);
  // Room for three and a half entries: every key has three characters, so each entry costs `one`,
  // and a fourth forces the oldest out. After ten stores t07, t08 and t09 remain.
  Fixture f(3 * one + one / 2);
  for (int i = 0; i < 10; ++i) {
    std::string key = "t0";
    key += std::to_string(i);
    f.cache.store(key, big);
    EXPECT_LE(f.cache.bytes(), 3 * one + one / 2);
  }
  EXPECT_EQ(f.cache.size(), 3u);
  EXPECT_FALSE(f.cache.find("t06").has_value());
  EXPECT_TRUE(f.cache.find("t07").has_value());
  EXPECT_TRUE(f.cache.find("t09").has_value());

  // An answer larger than the whole bound is not kept, and leaves the others alone.
  f.cache.store("huge", columns_of("String", 10000));
  EXPECT_FALSE(f.cache.find("huge").has_value());
  EXPECT_EQ(f.cache.size(), 3u);
  // Replacing an entry counts it once.
  f.cache.store("t09", big);
  f.cache.store("t09", big);
  EXPECT_EQ(f.cache.bytes(), 3 * one);
}

TEST(TypeCache, CountsKeysAndColumnsInAnEntrysSize) {
  const auto base = TypeCache::cost("k", columns_of("UInt8"));
  // A key 1000 characters longer adds 2000 bytes, so each key character counts twice.
  EXPECT_EQ(TypeCache::cost(std::string(1001, 'k'), columns_of("UInt8")), base + 2000);
  // A type of 1000 characters replaces the 5 of "UInt8", hence 995 more.
  EXPECT_EQ(TypeCache::cost("k", columns_of(std::string(1000, 'T'))), base + 995);
  EXPECT_GE(TypeCache::cost("k", columns_of("UInt8", 1000)), 1000 * (sizeof(std::string) + 6));
}

TEST(TypeCache, KeysKeepEveryPartApart) {
  struct Case {
    const char* what;
    TypeQuestion a;
    TypeQuestion b;
  };
  const Case cases[] = {
      {"destination and identity run together", {"dst_a", "h", "", "", "t"}, {"dst_", "ah", "", "", "t"}},
      {"identity", {"dst", "alice", "db", "", "t"}, {"dst", "bob", "db", "", "t"}},
      {"database", {"dst", "h", "pub", "", "t"}, {"dst", "h", "priv", "", "t"}},
      {"session", {"dst", "h", "db", "s1", "t"}, {"dst", "h", "db", "", "t"}},
      {"database and table run together", {"dst", "h", "a", "", "b.t"}, {"dst", "h", "a.b", "", "t"}},
      {"session and table run together", {"dst", "h", "", "s", "t"}, {"dst", "h", "", "", "st"}},
  };
  for (const auto& c : cases) {
    EXPECT_NE(TypeCache::key(c.a), TypeCache::key(c.b)) << c.what;
    // A copy of the question gives the same key, so the key depends on the contents alone.
    EXPECT_EQ(TypeCache::key(c.a), TypeCache::key(TypeQuestion(c.a))) << c.what;
  }
}

TEST(TypeCache, ServesThreadsAtOnce) {
  const size_t bound = 8 * TypeCache::cost("t00", columns_of("t00"));
  TypeCache cache(1h, bound);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string table = "t";
        // Sixteen names, t10 to t25, compete for room for eight, so threads keep evicting each
        // other's entries. Equal name lengths keep the costs equal, and the type repeats the name
        // so that a hit can be checked against its key.
        table += std::to_string(10 + (i + t) % 16);
        if (auto found = cache.find(table)) {
          // A failed ASSERT returns from the lambda only, which ends this thread's loop and not
          // the test.
          ASSERT_EQ(found->columns.front().second, table);
        } else {
          cache.store(table, columns_of(table));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.bytes(), bound);
  EXPECT_LE(cache.size(), 8u);
}

}  // namespace
}  // namespace quillet::server::proxy
