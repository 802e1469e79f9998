#include "store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "scratch_dir.h"

namespace quillet::server {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("quillet-store-");
    path_ = (dir_->path() / "q.db").string();
  }
  void TearDown() override { dir_.reset(); }

  std::unique_ptr<Store> open() {
    auto store = Store::open(path_);
    EXPECT_TRUE(store) << store.error().text();
    return store ? std::move(*store) : nullptr;
  }

  std::optional<ScratchDir> dir_;
  std::string path_;
};

TEST_F(StoreTest, SchemaIsMigratedOnceAndDataSurvivesReopening) {
  {
    auto store = open();
    EXPECT_EQ(store->schema_version(), 1);
    ASSERT_EQ(store->create_workspace("acme", "hash-a", "prev", std::nullopt), true);
    auto ws = store->workspace_of_key("hash-a");
    ASSERT_TRUE(ws && *ws);
    ASSERT_TRUE(store->add_destination(**ws, {"d1", "prod", "https://ch/", UINT64_MAX}));
  }
  auto store = open();
  EXPECT_EQ(store->schema_version(), 1);
  auto ws = store->workspace_of_key("hash-a");
  ASSERT_TRUE(ws && *ws);
  auto found = store->get_destination(**ws, "d1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->min_in_list_items, UINT64_MAX);  // the full unsigned range round-trips
}

TEST_F(StoreTest, TakenSlugCreatesNothing) {
  auto store = open();
  ASSERT_EQ(store->create_workspace("acme", "hash-a", "p", "first"), true);
  ASSERT_EQ(store->create_workspace("acme", "hash-b", "p", std::nullopt), false);
  auto ws = store->workspace_of_key("hash-b");
  ASSERT_TRUE(ws);
  EXPECT_FALSE(*ws);
}

TEST_F(StoreTest, AddedKeysJoinTheirWorkspaceOrStartIt) {
  auto store = open();
  ASSERT_EQ(store->add_key("acme", "hash-a", "p", "ops"), true);
  ASSERT_EQ(store->add_key("acme", "hash-b", "p", std::nullopt), false);
  const auto a = store->workspace_of_key("hash-a");
  const auto b = store->workspace_of_key("hash-b");
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(**a, **b);
  // A workspace made this way is taken for bootstrap like any other.
  EXPECT_EQ(store->create_workspace("acme", "hash-c", "p", std::nullopt), false);
  // A hash is one key's alone.
  EXPECT_FALSE(store->add_key("other", "hash-a", "p", std::nullopt));
  EXPECT_EQ(store->create_workspace("other", "hash-d", "p", std::nullopt), true);  // nothing was left of it
  EXPECT_FALSE(*store->workspace_of_key("hash-c"));
}

TEST_F(StoreTest, DataDirIsCreatedOwnerOnly) {
  const auto dir = dir_->path() / "nested" / "data";
  auto store = Store::open_data_dir(dir.string());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir / "quillet.db"));
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(StoreTest, DestinationsAreScopedToTheirWorkspace) {
  auto store = open();
  ASSERT_TRUE(store->create_workspace("a", "ha", "p", std::nullopt));
  ASSERT_TRUE(store->create_workspace("b", "hb", "p", std::nullopt));
  const int64_t a = **store->workspace_of_key("ha");
  const int64_t b = **store->workspace_of_key("hb");
  ASSERT_TRUE(store->add_destination(a, {"d1", "one", "http://x/", 5}));
  ASSERT_TRUE(store->add_destination(a, {"d2", "two", "http://y/", 6}));

  EXPECT_FALSE(*store->get_destination(b, "d1"));
  EXPECT_FALSE(*store->update_destination(b, "d1", {"stolen", std::nullopt, std::nullopt}));
  EXPECT_FALSE(*store->delete_destination(b, "d1"));
  EXPECT_TRUE(store->list_destinations(b)->empty());

  auto updated = store->update_destination(a, "d1", {std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ((*updated)->name, "one");
  EXPECT_EQ((*updated)->min_in_list_items, 0u);

  auto list = store->list_destinations(a);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "d1");
  EXPECT_EQ((*list)[1].id, "d2");
  EXPECT_TRUE(*store->delete_destination(a, "d1"));
  EXPECT_FALSE(*store->delete_destination(a, "d1"));
  EXPECT_EQ(store->list_destinations(a)->size(), 1u);
}

// Creates running at once, through two stores on one file as two servers would, never give a
// workspace more destinations than its limit; another workspace's count is its own.
TEST_F(StoreTest, DestinationLimitHoldsUnderConcurrentCreates) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first->create_workspace("a", "ha", "p", std::nullopt));
  ASSERT_TRUE(first->create_workspace("b", "hb", "p", std::nullopt));
  const int64_t a = **first->workspace_of_key("ha");
  const int64_t b = **first->workspace_of_key("hb");
  constexpr uint64_t kLimit = 5;
  std::atomic<size_t> added = 0;
  std::atomic<bool> failed = false;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      Store& store = t % 2 == 0 ? *first : *second;
      for (int i = 0; i < 5; ++i) {
        std::string id = "d";
        id += std::to_string(t * 10 + i);
        auto outcome = store.add_destination(a, {id, "n", "http://x/", 1}, kLimit);
        if (!outcome) failed = true;
        else if (*outcome) ++added;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(added.load(), kLimit);
  EXPECT_EQ(first->list_destinations(a)->size(), kLimit);
  EXPECT_TRUE(*second->add_destination(b, {"other", "n", "http://x/", 1}, kLimit));
}

// Reads run on connections of their own while changes commit on another: each read must see
// every change committed before it began, never an older snapshot kept from an earlier read.
TEST_F(StoreTest, ReadsOnOtherThreadsSeeEachCommittedChange) {
  auto store = open();
  ASSERT_TRUE(store->create_workspace("a", "ha", "p", std::nullopt));
  const int64_t a = **store->workspace_of_key("ha");
  constexpr size_t kWrites = 40;
  std::atomic<size_t> committed = 0;
  std::atomic<bool> stale = false;
  std::atomic<bool> failed = false;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (true) {
        const size_t before = committed.load();
        auto list = store->list_destinations(a);
        if (!list || !store->workspace_of_key("ha")) {
          failed = true;
          return;
        }
        if (list->size() < before) stale = true;
        if (before == kWrites) return;
      }
    });
  }
  for (size_t i = 0; i < kWrites; ++i) {
    std::string id = "d";
    id += std::to_string(i);
    if (!store->add_destination(a, {id, "n", "http://x/", 1})) {
      ADD_FAILURE() << "write " << i << " failed";
      committed = kWrites;  // lets the readers finish
      break;
    }
    committed = i + 1;
  }
  for (auto& reader : readers) reader.join();
  EXPECT_FALSE(failed);
  EXPECT_FALSE(stale);
  EXPECT_EQ(store->list_destinations(a)->size(), kWrites);
}

}  // namespace
}  // namespace quillet::server
