#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "api/keys.h"
#include "cluster.h"
#include "scratch_dir.h"
#include "store/migrations.h"
#include "store/open_store.h"
#include "store/postgres_connection.h"
#include "store/postgres_store.h"
#include "store/store_test_support.h"

namespace quillet::server {
namespace {

// The same cases on both stores: the SQLite file, and a fresh database on a throw-away cluster.
class StoreTest : public ::testing::TestWithParam<StoreUrl::Kind> {
 protected:
  void SetUp() override { ASSERT_TRUE(place_.make(GetParam())); }

  std::unique_ptr<Store> open() {
    auto store = open_store(place_.url(), "", {.pool_size = 4});
    EXPECT_TRUE(store) << store.error().text();
    return store ? std::move(*store) : nullptr;
  }

  // Puts the store's schema version at `version`, behind the store's back.
  void set_schema_version(int64_t version) {
    if (GetParam() == StoreUrl::Kind::kSqlite) {
      // Not through Database::open, which would refuse a newer schema itself.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(place_.target().c_str(), &db), SQLITE_OK);
      const std::string set = "PRAGMA user_version = " + std::to_string(version);
      EXPECT_EQ(sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    } else {
      auto db = PgConnection::connect(place_.target(), std::chrono::seconds(5));
      ASSERT_TRUE(db) << db.error().text();
      ASSERT_TRUE(db->query("UPDATE quillet_schema SET version = ?", {version}));
    }
  }

  StorePlace place_;
};

TEST_P(StoreTest, SchemaIsMigratedOnceAndDataSurvivesReopening) {
  const auto newest = static_cast<int64_t>(kMigrations.size());
  {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schema_version(), newest);
    ASSERT_EQ(store->create_workspace("acme", "hash-a", "prev", std::nullopt), true);
    auto ws = store->workspace_of_key("hash-a");
    ASSERT_TRUE(ws && *ws);
    ASSERT_TRUE(store->add_destination(**ws, {"d1", "prod", "https://ch/", UINT64_MAX}));
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->schema_version(), newest);
  auto ws = store->workspace_of_key("hash-a");
  ASSERT_TRUE(ws && *ws);
  auto found = store->get_destination(**ws, "d1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->min_in_list_items, UINT64_MAX);  // the full unsigned range round-trips
}

// A store a newer build has migrated is left as it is: this build would misread it.
TEST_P(StoreTest, NewerSchemaIsRefused) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->create_workspace("acme", "hash-a", "p", std::nullopt));
  }
  const auto newer = static_cast<int64_t>(kMigrations.size()) + 1;
  set_schema_version(newer);
  auto refused = open_store(place_.url(), "", {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("schema version " + std::to_string(newer) + " is newer than this server"),
            std::string::npos)
      << refused.error().text();
  set_schema_version(newer - 1);
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->workspace_of_key("hash-a")->has_value());
}

TEST_P(StoreTest, TakenSlugCreatesNothing) {
  auto store = open();
  ASSERT_EQ(store->create_workspace("acme", "hash-a", "p", "first"), true);
  ASSERT_EQ(store->create_workspace("acme", "hash-b", "p", std::nullopt), false);
  auto ws = store->workspace_of_key("hash-b");
  ASSERT_TRUE(ws);
  EXPECT_FALSE(*ws);
}

// Bootstraps of one slug through two stores at once, as through two servers: one wins, and only
// its key leads to the workspace.
TEST_P(StoreTest, ConcurrentBootstrapsOfOneSlugHaveOneWinner) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  constexpr int kThreads = 8;
  std::atomic<int> winners = 0;
  std::atomic<bool> failed = false;
  std::vector<std::thread> bootstraps;
  for (int t = 0; t < kThreads; ++t) {
    bootstraps.emplace_back([&, t] {
      Store& store = t % 2 == 0 ? *first : *second;
      auto created = store.create_workspace("acme", "hash-" + std::to_string(t), "p", std::nullopt);
      if (!created) failed = true;
      else if (*created) ++winners;
    });
  }
  for (auto& thread : bootstraps) thread.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(winners.load(), 1);
  int keys = 0;
  for (int t = 0; t < kThreads; ++t) keys += first->workspace_of_key("hash-" + std::to_string(t))->has_value() ? 1 : 0;
  EXPECT_EQ(keys, 1);
}

// The store keeps only a key's hash, and finds the workspace by the hash of the key presented.
TEST_P(StoreTest, KeysAreFoundByTheirHashOnly) {
  auto store = open();
  auto minted = mint_api_key();
  ASSERT_TRUE(minted);
  ASSERT_EQ(store->create_workspace("acme", minted->hash, minted->preview, std::nullopt), true);
  EXPECT_TRUE(store->workspace_of_key(hash_api_key(minted->key))->has_value());
  EXPECT_FALSE(store->workspace_of_key(minted->key)->has_value());
  auto contents = store->contents();
  ASSERT_TRUE(contents);
  ASSERT_EQ(contents->keys.size(), 1u);
  EXPECT_EQ(contents->keys[0].key_hash, minted->hash);
  EXPECT_EQ(contents->keys[0].key_hash.find(minted->key), std::string::npos);
}

TEST_P(StoreTest, AddedKeysJoinTheirWorkspaceOrStartIt) {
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

TEST_P(StoreTest, DestinationsAreScopedToTheirWorkspace) {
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
  EXPECT_EQ((*updated)->upstream_base_url, "http://x/");
  EXPECT_EQ((*updated)->min_in_list_items, 0u);
  updated = store->update_destination(a, "d1", {"renamed", "http://z/", std::nullopt});
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ((*updated)->min_in_list_items, 0u);
  EXPECT_EQ((*store->get_destination(a, "d1"))->upstream_base_url, "http://z/");
  // One id is one destination's, whichever workspace asks.
  EXPECT_FALSE(store->add_destination(b, {"d1", "dup", "http://x/", 5}));

  auto list = store->list_destinations(a);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "d1");
  EXPECT_EQ((*list)[0].name, "renamed");
  EXPECT_EQ((*list)[1].id, "d2");
  EXPECT_TRUE(*store->delete_destination(a, "d1"));
  EXPECT_FALSE(*store->delete_destination(a, "d1"));
  EXPECT_EQ(store->list_destinations(a)->size(), 1u);
}

// Creates running at once, through two stores as two servers would, never give a workspace more
// destinations than its limit; another workspace's count is its own.
TEST_P(StoreTest, DestinationLimitHoldsUnderConcurrentCreates) {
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

// Reads on other threads than the writer's must each see every change committed before they
// began, never an older snapshot kept from an earlier read.
TEST_P(StoreTest, ReadsOnOtherThreadsSeeEachCommittedChange) {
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

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(StoreUrl::Kind::kSqlite, StoreUrl::Kind::kPostgres),
                         [](const ::testing::TestParamInfo<StoreUrl::Kind>& store) {
                           return store.param == StoreUrl::Kind::kSqlite ? "Sqlite" : "Postgres";
                         });

TEST(SqliteStoreTest, DataDirIsCreatedOwnerOnly) {
  ScratchDir scratch("quillet-store-");
  const auto dir = scratch.path() / "nested" / "data";
  auto store = Store::open_data_dir(dir.string());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir / "quillet.db"));
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// Two instances starting at once must not both migrate: the second waits on the advisory lock
// the first holds in its migration transaction, and finds the work done once it is released.
TEST(PostgresStoreTest, MigrationWaitsForTheAdvisoryLock) {
  StorePlace place;
  ASSERT_TRUE(place.make(StoreUrl::Kind::kPostgres));
  auto holder = PgConnection::connect(place.target(), std::chrono::seconds(5));
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE(holder->execute("BEGIN"));
  ASSERT_TRUE(holder->query("SELECT pg_advisory_xact_lock(?)", {kMigrationLock}));

  std::atomic<bool> opened = false;
  Outcome<std::unique_ptr<Store>> store = std::unexpected(Error::message("not opened"));
  std::thread starting([&] {
    store = open_store(place.url(), "", {});
    opened = true;
  });
  // Wait until the migration is seen queued behind the lock.
  auto watcher = PgConnection::connect(place.target(), std::chrono::seconds(5));
  ASSERT_TRUE(watcher) << watcher.error().text();
  bool waiting = false;
  while (!waiting && !opened) {
    auto rows = watcher->query(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND database = "
        "(SELECT oid FROM pg_database WHERE datname = current_database())");
    ASSERT_TRUE(rows) << rows.error().text();
    waiting = std::get<int64_t>((*rows)[0][0]) > 0;
  }
  EXPECT_TRUE(waiting) << "the migration did not wait for the lock";
  EXPECT_FALSE(opened);
  // Nothing was migrated while the lock was held elsewhere.
  auto tables = watcher->query("SELECT count(*) FROM pg_tables WHERE tablename = 'workspaces'");
  ASSERT_TRUE(tables);
  EXPECT_EQ(std::get<int64_t>((*tables)[0][0]), 0);

  ASSERT_TRUE(holder->execute("COMMIT"));
  starting.join();
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ((*store)->schema_version(), static_cast<int64_t>(kMigrations.size()));
}

}  // namespace
}  // namespace quillet::server
