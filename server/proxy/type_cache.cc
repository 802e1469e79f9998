#include "proxy/type_cache.h"

namespace quillet::server::proxy {

TypeCache::TypeCache(std::chrono::steady_clock::duration ttl, size_t max_entries, Clock clock)
    : ttl_(ttl), max_entries_(max_entries), clock_(std::move(clock)) {}

std::string TypeCache::key(std::string_view destination_id, std::string_view table) {
  // A destination id holds no NUL, so the pair cannot be confused with another.
  std::string key(destination_id);
  key += '\0';
  key += table;
  return key;
}

void TypeCache::erase(std::unordered_map<std::string, Entry>::iterator it) {
  order_.erase(it->second.order);
  entries_.erase(it);
}

std::optional<TableColumns> TypeCache::get(std::string_view destination_id, std::string_view table,
                                           const std::function<std::optional<TableColumns>()>& describe) {
  std::string k = key(destination_id, table);
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(k);
    if (it != entries_.end()) {
      if (clock_() < it->second.expires) return it->second.columns;
      erase(it);
    }
  }
  auto columns = describe();
  if (max_entries_ == 0) return columns;
  std::lock_guard lock(mutex_);
  // Another thread may have stored it meanwhile: the newer answer replaces it.
  if (const auto it = entries_.find(k); it != entries_.end()) erase(it);
  while (entries_.size() >= max_entries_) erase(entries_.find(order_.front()));
  order_.push_back(k);
  entries_.emplace(std::move(k), Entry{columns, clock_() + ttl_, std::prev(order_.end())});
  return columns;
}

void TypeCache::forget(std::string_view destination_id, std::string_view table) {
  std::lock_guard lock(mutex_);
  if (const auto it = entries_.find(key(destination_id, table)); it != entries_.end()) erase(it);
}

size_t TypeCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quillet::server::proxy
