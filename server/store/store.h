#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "store/database.h"

namespace quillet::server {

struct Destination {
  std::string id;
  std::string name;
  std::string upstream_base_url;
  uint64_t min_in_list_items = 1000;
};

// A partial update: absent fields keep their value.
struct DestinationChange {
  std::optional<std::string> name;
  std::optional<std::string> upstream_base_url;
  std::optional<uint64_t> min_in_list_items;
};

// The service's durable state. Every change is one transaction, committed before the call
// returns. Safe to use from several threads.
class Store {
 public:
  static Outcome<std::unique_ptr<Store>> open(const std::string& path);

  // Creates the workspace with its first key. False when the slug is taken.
  Outcome<bool> create_workspace(const std::string& slug, const std::string& key_hash, const std::string& preview,
                                 const std::optional<std::string>& label);
  // The workspace that owns the key with this hash.
  Outcome<std::optional<int64_t>> workspace_of_key(const std::string& key_hash);

  Outcome<void> add_destination(int64_t workspace, const Destination& destination);
  // In creation order.
  Outcome<std::vector<Destination>> list_destinations(int64_t workspace);
  Outcome<std::optional<Destination>> get_destination(int64_t workspace, const std::string& id);
  Outcome<std::optional<Destination>> update_destination(int64_t workspace, const std::string& id,
                                                         const DestinationChange& change);
  // False when the workspace has no such destination.
  Outcome<bool> delete_destination(int64_t workspace, const std::string& id);

  int64_t schema_version();

 private:
  explicit Store(Database db) : db_(std::move(db)) {}
  Outcome<std::optional<Destination>> find(int64_t workspace, const std::string& id);

  std::mutex mutex_;
  Database db_;
};

}  // namespace quillet::server
