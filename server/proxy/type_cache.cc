/*
 * Keeps column types in a map under a composite key, beside a list of the same keys in the order
 * they were stored and a running byte count. The three change together under one mutex, and
 * removals go through erase() to keep them in step. Look-ups do not renew an entry: age since
 * storing decides both expiry and eviction.
 */
#include "proxy/type_cache.h"

namespace quillet::server::proxy {
namespace {

// Roughly what a hash map node, a list node and a vector slot cost beside the text they hold.
constexpr size_t kEntryOverhead = 160;
constexpr size_t kColumnOverhead = 2 * sizeof(std::string);

// The length prefix keeps parts apart: "ab", "c" gives "2:ab1:c", while "a", "bc" gives "1:a2:bc".
void append_part(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

}  // namespace

TypeCache::TypeCache(std::chrono::steady_clock::duration ttl, size_t max_bytes, Clock clock)
    : ttl_(ttl), max_bytes_(max_bytes), clock_(std::move(clock)) {}

std::string TypeCache::key(const TypeQuestion& question) {
  std::string key;
  for (const auto part : {question.destination_id, question.identity, question.database, question.session,
                          question.table}) {
    append_part(key, part);
  }
  return key;
}

size_t TypeCache::cost(const std::string& key, const TableColumns& columns) {
  size_t total = kEntryOverhead + 2 * key.size();  // the map's key and the order list's copy
  for (const auto& [name, type] : columns.columns) total += kColumnOverhead + name.size() + type.size();
  return total;
}

// The entry goes last, since its cost and list position are read from it.
void TypeCache::erase(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= it->second.cost;
  order_.erase(it->second.order);
  entries_.erase(it);
}

// Needs the mutex held. It can stop at the first live entry because those behind it were stored
// later with the same ttl.
void TypeCache::sweep_locked(std::chrono::steady_clock::time_point now) {
  while (!order_.empty()) {
    const auto it = entries_.find(order_.front());
    if (now < it->second.expires) break;
    erase(it);
  }
}

std::optional<TableColumns> TypeCache::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  sweep_locked(clock_());
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy, which stays valid once the lock is released.
  return it->second.columns;
}

void TypeCache::store(const std::string& key, TableColumns columns) {
  const size_t entry_cost = cost(key, columns);
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  sweep_locked(now);
  // Another request may have stored it meanwhile: the newer answer replaces it.
  if (const auto it = entries_.find(key); it != entries_.end()) erase(it);
  // Checked after the old entry is gone, so an oversized answer leaves the key empty. It also
  // ensures the eviction below ends: with nothing held, the entry fits.
  if (entry_cost > max_bytes_) return;
  while (bytes_ + entry_cost > max_bytes_) erase(entries_.find(order_.front()));
  // The key must be in the list first, as the entry keeps an iterator to that last node.
  order_.push_back(key);
  entries_.emplace(key, Entry{std::move(columns), now + ttl_, entry_cost, std::prev(order_.end())});
  bytes_ += entry_cost;
}

void TypeCache::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (const auto it = entries_.find(key); it != entries_.end()) erase(it);
}

void TypeCache::sweep() {
  std::lock_guard lock(mutex_);
  sweep_locked(clock_());
}

size_t TypeCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

size_t TypeCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace quillet::server::proxy
