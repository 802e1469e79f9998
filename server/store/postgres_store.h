#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/postgres_connection.h"
#include "store/store.h"

namespace quillet::server {

struct PostgresSettings {
  uint64_t pool_size = 8;  // connections open at once, at most
  std::chrono::seconds connect_timeout{5};
};

// The advisory lock the migration takes inside its transaction, so that instances starting at
// once migrate one after the other (a transaction-scoped lock holds behind a transaction pooler,
// where a session lock would not).
inline constexpr int64_t kMigrationLock = 0x7175696c6c6574;  // "quillet"

// The store in a PostgreSQL database, shared by any number of instances. Each call borrows a
// connection from a pool of its own; every change is committed before the call returns.
class PostgresStore final : public Store {
 public:
  // Connects, and brings the schema to the newest version.
  static Outcome<std::unique_ptr<Store>> open(const std::string& url, const PostgresSettings& settings);

  Outcome<bool> create_workspace(const std::string& slug, const std::string& key_hash, const std::string& preview,
                                 const std::optional<std::string>& label) override;
  Outcome<bool> add_key(const std::string& slug, const std::string& key_hash, const std::string& preview,
                        const std::optional<std::string>& label) override;
  Outcome<std::optional<int64_t>> workspace_of_key(const std::string& key_hash) override;
  Outcome<bool> add_destination(int64_t workspace, const Destination& destination,
                                uint64_t max_per_workspace) override;
  Outcome<std::vector<Destination>> list_destinations(int64_t workspace) override;
  Outcome<std::optional<Destination>> get_destination(int64_t workspace, const std::string& id) override;
  Outcome<std::optional<Destination>> update_destination(int64_t workspace, const std::string& id,
                                                         const DestinationChange& change) override;
  Outcome<bool> delete_destination(int64_t workspace, const std::string& id) override;
  int64_t schema_version() override;
  Outcome<void> ping() override;
  Outcome<StoreContents> contents() override;
  Outcome<CopyCounts> import(const StoreContents& contents) override;

 private:
  PostgresStore(std::string url, PostgresSettings settings) : url_(std::move(url)), settings_(settings) {}
  // Runs `body` with a pooled connection, waiting while all `pool_size` are lent out.
  template <class F>
  auto with_connection(F&& body) -> decltype(body(std::declval<PgConnection&>()));

  std::string url_;
  PostgresSettings settings_;
  std::mutex mutex_;  // guards idle_ and open_
  std::condition_variable returned_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  uint64_t open_ = 0;  // idle and lent out
};

// Brings the schema of the database `db` is connected to up to the newest version, under
// kMigrationLock. Fails, changing nothing, on a schema newer than this build knows.
Outcome<int64_t> migrate_postgres(PgConnection& db);

}  // namespace quillet::server
