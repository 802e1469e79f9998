#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quillet::server {

// Keys the store has vouched for lately, so that a request with a known key needs no store call
// (PostgreSQL is a network round trip away). Entries are keyed by the key's hash, as the store
// keeps it, never by the key: a key maps to the one workspace the store named for it, and only
// keys the store knew are remembered, so a new key works at once. What it delays is a key or a
// workspace removed from the store directly: it keeps working for up to `ttl`. At most
// `max_entries` are kept, the least recently used leaving first. Safe from several threads.
class KeyCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  KeyCache(std::chrono::seconds ttl, size_t max_entries, Now now = Clock::now);

  // The workspace of the key with this hash, if remembered and not older than the ttl.
  std::optional<int64_t> find(const std::string& key_hash);
  void remember(const std::string& key_hash, int64_t workspace);

 private:
  struct Entry {
    std::string key_hash;
    int64_t workspace;
    Clock::time_point expires;
  };

  const std::chrono::seconds ttl_;
  const size_t max_entries_;
  const Now now_;
  std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
};

}  // namespace quillet::server
