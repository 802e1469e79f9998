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

// Column types learned from DESCRIBE TABLE, per destination and table, for a while: a table's
// types rarely change, and asking on every request would add a round trip to each. A failed
// DESCRIBE is remembered as well, so that a table whose types cannot be learned does not cost
// that round trip every time. Thread-safe; DESCRIBE runs outside the lock.
class TypeCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // At most `max_entries` tables (the least recently stored go first), each for `ttl`.
  TypeCache(std::chrono::steady_clock::duration ttl, size_t max_entries,
            Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The table's columns from the cache, or from `describe` (then stored). `table` as the request
  // names it: an unqualified name should carry the request's database, since the same name may
  // stand for another table in another one.
  std::optional<TableColumns> get(std::string_view destination_id, std::string_view table,
                                  const std::function<std::optional<TableColumns>()>& describe);

  // Forgets what is known about the table, e.g. when the server rejected a type it gave.
  void forget(std::string_view destination_id, std::string_view table);

  size_t size() const;

 private:
  struct Entry {
    std::optional<TableColumns> columns;
    std::chrono::steady_clock::time_point expires;
    std::list<std::string>::iterator order;
  };
  static std::string key(std::string_view destination_id, std::string_view table);
  void erase(std::unordered_map<std::string, Entry>::iterator it);

  const std::chrono::steady_clock::duration ttl_;
  const size_t max_entries_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // keys, the oldest stored first
};

}  // namespace quillet::server::proxy
