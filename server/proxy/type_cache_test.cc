#include "proxy/type_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillet::server::proxy {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::chrono::steady_clock::time_point now{};
  TypeCache cache{10s, 2, [this] { return now; }};
  int describes = 0;

  std::optional<TableColumns> get(std::string_view destination, std::string_view table, bool known = true) {
    return cache.get(destination, table, [&]() -> std::optional<TableColumns> {
      ++describes;
      if (!known) return std::nullopt;
      return TableColumns{{{"u", std::string(table)}}};
    });
  }
};

TEST(TypeCache, RemembersForItsTimeThenAsksAgain) {
  Fixture f;
  EXPECT_EQ(f.get("dst_a", "t")->columns.front().second, "t");
  f.now += 9s;
  EXPECT_TRUE(f.get("dst_a", "t").has_value());
  EXPECT_EQ(f.describes, 1);
  f.now += 1s;
  EXPECT_TRUE(f.get("dst_a", "t").has_value());
  EXPECT_EQ(f.describes, 2);
}

TEST(TypeCache, KeepsDestinationsApartAndRemembersFailures) {
  Fixture f;
  f.get("dst_a", "t");
  f.get("dst_b", "t");
  EXPECT_EQ(f.describes, 2);
  // "dst_a" + "t" must not meet "dst_" + "at".
  TypeCache cache(10s, 10);
  cache.get("dst_a", "t", [] { return std::optional<TableColumns>(TableColumns{{{"x", "UInt8"}}}); });
  EXPECT_FALSE(cache.get("dst_", "at", [] { return std::optional<TableColumns>(); }).has_value());

  Fixture g;
  EXPECT_FALSE(g.get("dst_a", "missing", false).has_value());
  EXPECT_FALSE(g.get("dst_a", "missing").has_value());
  EXPECT_EQ(g.describes, 1);
  g.cache.forget("dst_a", "missing");
  EXPECT_TRUE(g.get("dst_a", "missing").has_value());
}

TEST(TypeCache, HoldsAtMostItsBoundOldestGoingFirst) {
  Fixture f;
  f.get("dst_a", "t1");
  f.get("dst_a", "t2");
  f.get("dst_a", "t3");
  EXPECT_EQ(f.cache.size(), 2u);
  EXPECT_EQ(f.describes, 3);
  f.get("dst_a", "t3");
  f.get("dst_a", "t2");
  EXPECT_EQ(f.describes, 3);
  f.get("dst_a", "t1");
  EXPECT_EQ(f.describes, 4);
  EXPECT_EQ(f.cache.size(), 2u);
}

TEST(TypeCache, ServesThreadsAtOnce) {
  TypeCache cache(1h, 8);
  std::atomic<int> describes = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string table = "t";
        table += std::to_string((i + t) % 16);
        const auto columns = cache.get("dst", table, [&] {
          ++describes;
          return std::optional<TableColumns>(TableColumns{{{"u", table}}});
        });
        ASSERT_EQ(columns->columns.front().second, table);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.size(), 8u);
  EXPECT_GE(describes.load(), 16);
}

}  // namespace
}  // namespace quillet::server::proxy
