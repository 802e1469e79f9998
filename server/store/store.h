#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/error.h"
#include "rewrite_rules/rules.h"
#include "store/database.h"

namespace quillet::server {

struct Destination {
  std::string id;
  std::string name;
  std::string upstream_base_url;
  // The fewest items of a list the proxy moves into an external table; 0 turns the proxy's
  // rewriting off (where the engine's own 0 takes every list: see in_list_threshold).
  uint64_t min_in_list_items = rewrite_defaults::kMinInListItems;
};

// A partial update: absent fields keep their value.
struct DestinationChange {
  std::optional<std::string> name;
  std::optional<std::string> upstream_base_url;
  std::optional<uint64_t> min_in_list_items;
};

// The service's durable state. Every change is one transaction, committed before the call
// returns. Safe to use from several threads: changes take turns on one connection, while reads
// run side by side on connections of their own and see every change committed before they began.
class Store {
 public:
  static Outcome<std::unique_ptr<Store>> open(const std::string& path);
  // The store of a data directory, quillet.db in it; a missing directory is created, owner-only.
  static Outcome<std::unique_ptr<Store>> open_data_dir(const std::string& dir);

  // Creates the workspace with its first key. False when the slug is taken.
  Outcome<bool> create_workspace(const std::string& slug, const std::string& key_hash, const std::string& preview,
                                 const std::optional<std::string>& label);
  // Adds a key to the workspace, creating the workspace when the slug is new. True when created.
  Outcome<bool> add_key(const std::string& slug, const std::string& key_hash, const std::string& preview,
                        const std::optional<std::string>& label);
  // The workspace that owns the key with this hash.
  Outcome<std::optional<int64_t>> workspace_of_key(const std::string& key_hash);
  // Calls of workspace_of_key so far: a request should cost one at most.
  uint64_t key_lookups() const { return key_lookups_.load(std::memory_order_relaxed); }

  // False, adding nothing, when the workspace has `max_per_workspace` destinations already.
  Outcome<bool> add_destination(int64_t workspace, const Destination& destination,
                                uint64_t max_per_workspace = UINT64_MAX);
  // In creation order.
  Outcome<std::vector<Destination>> list_destinations(int64_t workspace);
  Outcome<std::optional<Destination>> get_destination(int64_t workspace, const std::string& id);
  Outcome<std::optional<Destination>> update_destination(int64_t workspace, const std::string& id,
                                                         const DestinationChange& change);
  // False when the workspace has no such destination.
  Outcome<bool> delete_destination(int64_t workspace, const std::string& id);

  int64_t schema_version();

 private:
  Store(Database db, std::string path) : path_(std::move(path)), db_(std::move(db)) {}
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
  std::atomic<uint64_t> key_lookups_ = 0;
};

}  // namespace quillet::server
