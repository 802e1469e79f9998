#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proxy/external_data.h"

namespace quillet::server::proxy {

// Who asks for a table's types, and which table: the same name may stand for another table, or
// be visible or not, for another user, database or session.
struct TypeQuestion {
  std::string_view destination_id;
  std::string_view identity;  // a keyed hash of the ClickHouse credentials, never the credentials
  std::string_view database;  // the database in effect, as the request sets it
  std::string_view session;   // session_id, empty outside a session
  std::string_view table;     // as the request names it
};

// Column types learned from DESCRIBE TABLE, for a while: a table's types rarely change, and
// asking on every request would add a round trip to each. Only answers that worked are stored.
// Bounded in bytes, keys and columns counted; entries past their time are freed by every store
// and look-up and by `sweep`, whatever key they are under. Thread-safe.
class TypeCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Each entry is kept for `ttl`; at most `max_bytes` are held, the oldest stored going first.
  TypeCache(std::chrono::steady_clock::duration ttl, size_t max_bytes,
            Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The key of a question: its parts cannot run into one another.
  static std::string key(const TypeQuestion& question);

  std::optional<TableColumns> find(const std::string& key);
  // Stores the columns (replacing what the key held), unless they alone exceed the bound.
  void store(const std::string& key, TableColumns columns);
  // Forgets what is known under the key, e.g. when the server rejected a type it gave.
  void forget(const std::string& key);
  // Frees the entries past their time.
  void sweep();

  size_t size() const;
  size_t bytes() const;  // as counted against the bound

  // What an entry is counted as: its key, its columns and the bookkeeping around them.
  static size_t cost(const std::string& key, const TableColumns& columns);

 private:
  struct Entry {
    TableColumns columns;
    std::chrono::steady_clock::time_point expires;
    size_t cost;
    std::list<std::string>::iterator order;
  };
  void erase(std::unordered_map<std::string, Entry>::iterator it);
  void sweep_locked(std::chrono::steady_clock::time_point now);

  const std::chrono::steady_clock::duration ttl_;
  const size_t max_bytes_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  // Keys, the oldest stored first: with one time to live for all, also the first to expire.
  std::list<std::string> order_;
  size_t bytes_ = 0;
};

}  // namespace quillet::server::proxy
