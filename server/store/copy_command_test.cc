/*
 * Tests the store copy command by running it in process against real SQLite and PostgreSQL stores.
 * The fixture fills a SQLite source, and each test then compares stores through a text listing of
 * their records, before and after a copy. One test follows a successful copy and its repetition,
 * another plants conflicting records in the target, and the last feeds the command words it must
 * refuse.
 */
#include "store/copy_command.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "api/keys.h"
#include "store/open_store.h"
#include "store/store_test_support.h"

namespace quillet::server {
namespace {

// The tuple holds references, so both destinations must outlive the comparison.
auto fields(const Destination& d) { return std::tie(d.id, d.name, d.upstream_base_url, d.min_in_list_items); }

// Every field of every record, in order, as text: two stores compare equal when this does.
std::string listing(Store& store) {
  auto contents = store.contents();
  EXPECT_TRUE(contents) << contents.error().text();
  // EXPECT_TRUE only records the failure and goes on, so the error case has to leave before the
  // contents are used.
  if (!contents) return "";
  std::string out;
  for (const auto& w : contents->workspaces) out += "workspace " + w.slug + " " + w.created_at + "\n";
  for (const auto& k : contents->keys) {
    out += "key " + k.workspace + " " + k.key_hash + " " + k.preview + " " + k.label.value_or("-") + " " +
           k.created_at + "\n";
  }
  for (const auto& d : contents->destinations) {
    out += "destination " + d.workspace + " " + d.destination.id + " " + d.destination.name + " " +
           d.destination.upstream_base_url + " " + std::to_string(d.destination.min_in_list_items) + " " +
           d.created_at + "\n";
  }
  return out;
}

// Answers null after recording a failure; callers assert on the pointer before using it.
std::unique_ptr<Store> open(const StorePlace& place) {
  auto store = open_store(place.url(), "", {});
  EXPECT_TRUE(store) << store.error().text();
  return store ? std::move(*store) : nullptr;
}

// Runs the whole command, option parsing included, and returns its exit status; what it wrote to
// standard output is captured and handed back only when asked for.
int copy(const StorePlace& from, const StorePlace& to, std::string* printed = nullptr) {
  ::testing::internal::CaptureStdout();
  const int status = run_store_command({"copy", "--from", from.url(), "--to", to.url()});
  const std::string out = ::testing::internal::GetCapturedStdout();
  if (printed) *printed = out;
  return status;
}

class StoreCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sqlite_.make(StoreUrl::Kind::kSqlite));
    ASSERT_TRUE(postgres_.make(StoreUrl::Kind::kPostgres));
    auto source = open(sqlite_);
    ASSERT_TRUE(source);
    auto minted = mint_api_key();
    ASSERT_TRUE(minted);
    // The store is given only the hash, so the key itself is kept here for the lookup after the
    // copy.
    key_ = minted->key;
    ASSERT_TRUE(*source->create_workspace("acme", minted->hash, minted->preview, std::nullopt));
    ASSERT_EQ(source->add_key("acme", "hash-2", "qk_2", "ops"), false);       // joins acme
    ASSERT_EQ(source->add_key("beta", "hash-3", "qk_3", std::nullopt), true);  // starts beta
    // One star unwraps the Outcome, the other the optional workspace in it.
    const int64_t acme = **source->workspace_of_key(minted->hash);
    const int64_t beta = **source->workspace_of_key("hash-3");
    ASSERT_TRUE(*source->add_destination(acme, {"d2", "prod", "https://ch.example/", 7}));
    ASSERT_TRUE(*source->add_destination(beta, {"d3", "beta", "https://b.example/", 0}));
    // d1 is added after d2, so a listing sorted by id would differ from one in order of adding.
    // UINT64_MAX does not fit a signed 64-bit integer, which makes it the hardest value to carry
    // from one store to the other.
    ASSERT_TRUE(*source->add_destination(acme, {"d1", "dev", "http://10.0.0.1:8123/", UINT64_MAX}));
  }

  StorePlace sqlite_;
  StorePlace postgres_;
  std::string key_;
};

TEST_F(StoreCopyTest, CopiedStoreServesTheSameKeysAndSecondRunChangesNothing) {
  std::string printed;
  ASSERT_EQ(copy(sqlite_, postgres_, &printed), 0);
  // Workspaces acme and beta; the minted key, hash-2 and hash-3; destinations d2, d3 and d1.
  EXPECT_NE(printed.find("copied 2 workspaces, 3 keys, 3 destinations"), std::string::npos) << printed;

  auto source = open(sqlite_);
  auto target = open(postgres_);
  ASSERT_TRUE(source && target);
  const std::string copied = listing(*target);
  EXPECT_EQ(copied, listing(*source));
  // The key minted on SQLite opens its workspace on PostgreSQL, with its destinations in order.
  auto workspace = target->workspace_of_key(hash_api_key(key_));
  ASSERT_TRUE(workspace && *workspace);
  auto destinations = target->list_destinations(**workspace);
  ASSERT_TRUE(destinations);
  // Of the three copied destinations, d3 belongs to beta and must not appear here.
  ASSERT_EQ(destinations->size(), 2u);
  const Destination first{"d2", "prod", "https://ch.example/", 7};
  const Destination second{"d1", "dev", "http://10.0.0.1:8123/", UINT64_MAX};
  EXPECT_EQ(fields((*destinations)[0]), fields(first));
  EXPECT_EQ(fields((*destinations)[1]), fields(second));
  // A key that joined acme on the source must lead to the same workspace as the minted one.
  EXPECT_EQ(**target->workspace_of_key("hash-2"), **workspace);
  // The copy is a working store: new records take ids after the copied ones.
  EXPECT_TRUE(*target->add_destination(**workspace, {"d4", "new", "http://x/", 1}));
  EXPECT_TRUE(*target->create_workspace("gamma", "hash-4", "qk_4", std::nullopt));

  // Taken after d4 and gamma were added, so the second run must also leave alone what only the
  // target holds.
  const std::string before = listing(*target);
  ASSERT_EQ(copy(sqlite_, postgres_, &printed), 0);
  EXPECT_NE(printed.find("copied 0 workspaces, 0 keys, 0 destinations"), std::string::npos) << printed;
  EXPECT_EQ(listing(*target), before);
}

// A record the target holds with other contents stops the copy before anything is written.
TEST_F(StoreCopyTest, ConflictingRecordsStopTheWholeCopy) {
  // `plant` puts into the target a record that clashes with one from the fixture's source.
  struct Case {
    const char* name;
    std::function<void(Store&)> plant;
  };
  const Case cases[] = {
      {"workspace of that slug made elsewhere",
       [](Store& s) {
         // Imported rather than created, because import lets the test choose created_at: the slug
         // matches the source's beta while the time differs.
         StoreContents planted;
         planted.workspaces.push_back({"beta", "2001-01-01T00:00:00Z"});
         ASSERT_TRUE(s.import(planted));
       }},
      {"key hash in another workspace",
       [](Store& s) { ASSERT_TRUE(*s.create_workspace("other", "hash-3", "qk_3", std::nullopt)); }},
      {"destination id with other contents",
       [](Store& s) {
         ASSERT_TRUE(*s.create_workspace("other", "hash-x", "qk_x", std::nullopt));
         // The source also has a d1, with the same name but another URL and another minimum.
         ASSERT_TRUE(*s.add_destination(**s.workspace_of_key("hash-x"), {"d1", "dev", "http://elsewhere/", 1}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a PostgreSQL place of its own, so one planted conflict cannot cause the next
    // case's failure.
    StorePlace target_place;
    ASSERT_TRUE(target_place.make(StoreUrl::Kind::kPostgres));
    auto target = open(target_place);
    ASSERT_TRUE(target);
    c.plant(*target);
    const std::string before = listing(*target);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(copy(sqlite_, target_place), 1);
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("already exists in the target store with other contents"), std::string::npos) << error;
    // The source also holds records that clash with nothing, such as workspace acme; an unchanged
    // listing shows that those were not written either.
    EXPECT_EQ(listing(*target), before);
  }
}

TEST(StoreCommand, RefusesWhatItCannotDo) {
  ScratchDir scratch("quillet-store-");
  const std::string missing = "sqlite:" + (scratch.path() / "missing.db").string();
  // Each case fails before the target is opened, so the hosts and files named here need not exist.
  // The last one gets through parsing and is stopped by the check on the source file.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"copy", "--to", "postgresql://db/q"}, "missing --from"},
      {{"copy", "--from", "sqlite:/x.db"}, "missing --to"},
      {{"copy", "--from", "sqlite:/x.db", "--to", "sqlite:/y.db"}, "--to must be a postgresql:// URL"},
      {{"copy", "--from", "mysql://db", "--to", "postgresql://db/q"}, "invalid store URL"},
      {{"move"}, "unknown subcommand"},
      {{"copy", "--from", missing, "--to", "postgresql://db/q"}, "the file does not exist"},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(expected);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_store_command(args), 1);
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find(expected), std::string::npos) << error;
  }
  // Opening the source would have created the file, so its absence shows that the check came
  // first.
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "missing.db"));
}

}  // namespace
}  // namespace quillet::server
