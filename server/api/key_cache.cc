/*
 * Keeps an expiring, least-recently-used table: the list owns the entries in order of use, and the
 * map finds them by hash. Both change together under one mutex. Moving a node with splice leaves
 * the map's iterators valid.
 */
#include "api/key_cache.h"

namespace quillet::server {

KeyCache::KeyCache(std::chrono::seconds ttl, size_t max_entries, Now now)
    : ttl_(ttl), max_entries_(max_entries), now_(std::move(now)) {}

std::optional<int64_t> KeyCache::find(const std::string& key_hash) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key_hash);
  if (found == entries_.end()) return std::nullopt;
  const auto entry = found->second;
  // An entry ends exactly at its expiry: with a ttl of 5 s it is found at 4 s, not at 5 s. Hits
  // don't extend it.
  if (entry->expires <= now) {
    entries_.erase(found);
    order_.erase(entry);
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, entry);
  return entry->workspace;
}

void KeyCache::remember(const std::string& key_hash, int64_t workspace) {
  if (ttl_.count() == 0 || max_entries_ == 0) return;
  const auto expires = now_() + ttl_;
  std::lock_guard lock(mutex_);
  if (const auto found = entries_.find(key_hash); found != entries_.end()) {
    found->second->workspace = workspace;
    found->second->expires = expires;
    order_.splice(order_.begin(), order_, found->second);
    return;
  }
  if (entries_.size() >= max_entries_) {
    // The map goes first, since the key it needs lives in the node pop_back destroys.
    entries_.erase(order_.back().key_hash);
    order_.pop_back();
  }
  order_.push_front(Entry{key_hash, workspace, expires});
  entries_.emplace(key_hash, order_.begin());
}

}  // namespace quillet::server
