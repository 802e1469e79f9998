#include "api/key_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "api/api.h"
#include "api/keys.h"
#include "scratch_dir.h"

namespace quillet::server {
namespace {

using namespace std::chrono_literals;

// One request's key: a workspace's ("a", "b", "c") or one the store does not know ("x"), sent after
// the clock moved on by `after`.
struct Step {
  std::string key;
  std::chrono::seconds after = 0s;
};

// The store is asked once per key while it is remembered, and again once it is not: off, expired,
// pushed out by another key, or never known. Each key always maps to its own workspace.
TEST(KeyCache, LooksKeysUpOncePerTtl) {
  struct Case {
    std::string name;
    std::chrono::seconds ttl;
    size_t entries;
    std::vector<Step> steps;
    uint64_t lookups;
  };
  const Case cases[] = {
      {"off", 0s, 10, {{"a"}, {"a"}, {"a"}}, 3},
      {"on", 5s, 10, {{"a"}, {"a", 4s}, {"a"}}, 1},
      {"expired", 5s, 10, {{"a"}, {"a", 5s}, {"a"}}, 2},
      {"two workspaces", 5s, 10, {{"a"}, {"b"}, {"a"}, {"b"}}, 2},
      {"full", 5s, 1, {{"a"}, {"b"}, {"a"}}, 3},
      {"least recently used leaves", 5s, 2, {{"a"}, {"b"}, {"a"}, {"c"}, {"a"}, {"b"}}, 4},
      {"unknown keys are not remembered", 5s, 10, {{"x"}, {"x"}}, 2},
  };
  for (const Case& c : cases) {
    ScratchDir dir("quillet-key-cache-");
    auto store = Store::open((dir.path() / "q.db").string());
    ASSERT_TRUE(store);
    std::map<std::string, std::string> keys;
    std::map<std::string, int64_t> workspaces;
    for (const std::string slug : {"a", "b", "c"}) {
      auto minted = mint_api_key();
      ASSERT_TRUE(minted);
      ASSERT_TRUE((*store)->create_workspace(slug, minted->hash, minted->preview, std::nullopt));
      keys[slug] = minted->key;
      auto workspace = (*store)->workspace_of_key(minted->hash);
      ASSERT_TRUE(workspace && *workspace);
      workspaces[slug] = **workspace;
    }
    keys["x"] = "qlt_unknown";

    KeyCache::Clock::time_point now{};
    KeyCache cache(c.ttl, c.entries, [&] { return now; });
    Service service{**store, "", true};
    service.key_cache = &cache;
    const uint64_t before = (*store)->key_lookups();
    for (const Step& step : c.steps) {
      now += step.after;
      Request request{"GET", "/v1/clickhouse/destinations", keys[step.key], std::nullopt, "", "127.0.0.1"};
      auto found = authenticate(service, request);
      if (step.key == "x") {
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error().status, 401u) << c.name;
      } else {
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(*found, workspaces[step.key]) << c.name << " key " << step.key;
      }
    }
    EXPECT_EQ((*store)->key_lookups() - before, c.lookups) << c.name;
  }
}

}  // namespace
}  // namespace quillet::server
