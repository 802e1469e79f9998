#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/database.h"
#include "store/store.h"

namespace quillet::server {

// The store in one SQLite file. Changes take turns on one connection, while reads run side by
// side on connections of their own and see every change committed before they began.
class SqliteStore final : public Store {
 public:
  static Outcome<std::unique_ptr<Store>> open(const std::string& path);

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
  // A file on this machine: nothing to lose touch with.
  Outcome<void> ping() override { return {}; }
  Outcome<StoreContents> contents() override;
  Outcome<CopyCounts> import(const StoreContents& contents) override;

 private:
  SqliteStore(Database db, std::string path) : path_(std::move(path)), db_(std::move(db)) {}
  Outcome<std::optional<Destination>> find(Database& db, int64_t workspace, const std::string& id);
  // Within a transaction on db_.
  Outcome<void> insert_key(int64_t workspace, const std::string& key_hash, const std::string& preview,
                           const std::optional<std::string>& label);
  // Runs `body` with an idle read-only connection, opening one when none is idle.
  template <class F>
  auto read(F&& body) -> decltype(body(std::declval<Database&>()));

  std::string path_;
  std::mutex mutex_;  // guards db_
  Database db_;
  std::mutex readers_mutex_;  // guards readers_
  // Idle read-only connections; as many exist as reads have ever run at once. Declared after
  // db_ so that they close first and the writer, closing last, folds the log into the file.
  std::vector<std::unique_ptr<Database>> readers_;
};

}  // namespace quillet::server
