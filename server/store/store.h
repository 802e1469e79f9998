#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "rewrite_rules/rules.h"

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

// Every record of a store, workspaces named by slug, as `store copy` moves them.
struct StoreContents {
  struct Workspace {
    std::string slug;
    std::string created_at;
  };
  struct Key {
    std::string workspace;
    std::string key_hash;
    std::string preview;
    std::optional<std::string> label;
    std::string created_at;
  };
  struct WorkspaceDestination {
    std::string workspace;
    Destination destination;
    std::string created_at;
  };
  std::vector<Workspace> workspaces;
  std::vector<Key> keys;
  std::vector<WorkspaceDestination> destinations;  // in creation order
};

// What an import added; records already there, equal, are not counted.
struct CopyCounts {
  uint64_t workspaces = 0;
  uint64_t keys = 0;
  uint64_t destinations = 0;
};

// A store that cannot be reached now (PostgreSQL down, its connection lost): a call that fails so
// is worth trying again later, unlike any other failure.
Error store_unreachable(std::string_view detail);
bool is_store_unreachable(const Error& error);

// The service's durable state: SQLite (store/sqlite_store) or PostgreSQL (store/postgres_store),
// opened from a URL by store/open_store. Every change is one transaction, committed before the
// call returns. Safe to use from several threads.
class Store {
 public:
  virtual ~Store() = default;

  // A SQLite store in the file at `path`.
  static Outcome<std::unique_ptr<Store>> open(const std::string& path);
  // The SQLite store of a data directory, quillet.db in it; a missing directory is created, owner-only.
  static Outcome<std::unique_ptr<Store>> open_data_dir(const std::string& dir);

  // Creates the workspace with its first key. False when the slug is taken.
  virtual Outcome<bool> create_workspace(const std::string& slug, const std::string& key_hash,
                                         const std::string& preview, const std::optional<std::string>& label) = 0;
  // Adds a key to the workspace, creating the workspace when the slug is new. True when created.
  virtual Outcome<bool> add_key(const std::string& slug, const std::string& key_hash, const std::string& preview,
                                const std::optional<std::string>& label) = 0;
  // The workspace that owns the key with this hash.
  // Implementations call count_key_lookup() in it.
  virtual Outcome<std::optional<int64_t>> workspace_of_key(const std::string& key_hash) = 0;
  // Calls of workspace_of_key so far: a request should cost one at most.
  uint64_t key_lookups() const { return key_lookups_.load(std::memory_order_relaxed); }

  // False, adding nothing, when the workspace has `max_per_workspace` destinations already.
  virtual Outcome<bool> add_destination(int64_t workspace, const Destination& destination,
                                        uint64_t max_per_workspace = UINT64_MAX) = 0;
  // In creation order.
  virtual Outcome<std::vector<Destination>> list_destinations(int64_t workspace) = 0;
  virtual Outcome<std::optional<Destination>> get_destination(int64_t workspace, const std::string& id) = 0;
  virtual Outcome<std::optional<Destination>> update_destination(int64_t workspace, const std::string& id,
                                                                 const DestinationChange& change) = 0;
  // False when the workspace has no such destination.
  virtual Outcome<bool> delete_destination(int64_t workspace, const std::string& id) = 0;

  virtual int64_t schema_version() = 0;
  // Whether the store answers now; the reason, as a store_unreachable error, when not.
  virtual Outcome<void> ping() = 0;

  // Every record, read in one snapshot.
  virtual Outcome<StoreContents> contents() = 0;
  // Adds `contents` in one transaction. A record already there and equal is left alone; one that
  // differs (a slug, key hash or destination id used otherwise) fails the whole import.
  virtual Outcome<CopyCounts> import(const StoreContents& contents) = 0;

 protected:
  void count_key_lookup() { key_lookups_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> key_lookups_ = 0;
};

}  // namespace quillet::server
