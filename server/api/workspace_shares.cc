/*
 * Keeps one tally per key, of requests and held bytes, in a state that the service object and its
 * tickets own jointly. Entering adds a request to the key's tally and hands out a ticket; the
 * ticket moves bytes in and out of that tally and takes its own part off when destroyed. One mutex
 * guards the map, the tallies and each ticket's own byte count.
 */
#include "api/workspace_shares.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace quillet::server {

struct WorkspaceShares::State {
  struct Usage {
    size_t requests = 0;
    uint64_t held_bytes = 0;
  };

  explicit State(Limits limits_in) : limits(limits_in) {}

  const Limits limits;
  mutable std::mutex mutex;
  std::unordered_map<std::string, Usage> usage;
};

namespace {

// A request's place among its caller's requests in flight. Holds the state, not the
// WorkspaceShares: a connection may outlive the service object at shutdown.
class Ticket final : public http::Share {
 public:
  Ticket(std::shared_ptr<WorkspaceShares::State> state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}

  ~Ticket() override {
    std::lock_guard lock(state_->mutex);
    auto it = state_->usage.find(key_);
    if (it == state_->usage.end()) return;
    // Only this ticket's bytes come off, since the key's other requests may still hold theirs.
    it->second.held_bytes -= std::min(held_, it->second.held_bytes);
    // The last request takes the entry with it, so the map holds only keys in flight.
    if (--it->second.requests == 0) state_->usage.erase(it);
  }

  bool hold(uint64_t bytes) override {
    std::lock_guard lock(state_->mutex);
    auto& usage = state_->usage[key_];
    const uint64_t limit = state_->limits.max_held_bytes;
    // Compares with the room left, as adding first could overflow: with a limit of 100 and 60
    // held, 41 is more than 40 and is refused.
    if (bytes > limit - std::min(usage.held_bytes, limit)) return false;
    usage.held_bytes += bytes;
    held_ += bytes;
    return true;
  }

  void release(uint64_t bytes) override {
    std::lock_guard lock(state_->mutex);
    // Capped at what this ticket holds, so a request cannot give back bytes counted for another
    // request of the same key.
    bytes = std::min(bytes, held_);
    held_ -= bytes;
    auto& usage = state_->usage[key_];
    usage.held_bytes -= std::min(bytes, usage.held_bytes);
  }

 private:
  std::shared_ptr<WorkspaceShares::State> state_;
  const std::string key_;
  uint64_t held_ = 0;  // guarded by the state's mutex
};

}  // namespace

WorkspaceShares::WorkspaceShares(Limits limits) : state_(std::make_shared<State>(limits)) {}

WorkspaceShares::~WorkspaceShares() = default;

std::shared_ptr<http::Share> WorkspaceShares::enter(const std::string& key) {
  {
    std::lock_guard lock(state_->mutex);
    auto& usage = state_->usage[key];
    if (usage.requests >= state_->limits.max_requests) {
      // The lookup above creates a missing entry; with a limit of 0 requests it would stay behind
      // for every refused key.
      if (usage.requests == 0) state_->usage.erase(key);
      return nullptr;
    }
    ++usage.requests;
  }
  return std::make_shared<Ticket>(state_, key);
}

size_t WorkspaceShares::requests(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->usage.find(key);
  return it == state_->usage.end() ? 0 : it->second.requests;
}

uint64_t WorkspaceShares::held_bytes(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->usage.find(key);
  return it == state_->usage.end() ? 0 : it->second.held_bytes;
}

size_t WorkspaceShares::tracked() const {
  std::lock_guard lock(state_->mutex);
  return state_->usage.size();
}

}  // namespace quillet::server
