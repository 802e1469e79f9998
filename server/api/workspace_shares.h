#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/handler.h"

namespace quillet::server {

// What one caller may take of what all callers share: requests in flight at once and request
// body bytes held in memory. A caller is named by a key (a workspace, or an address where anyone
// may name any workspace); keys with nothing in flight cost nothing.
class WorkspaceShares {
 public:
  struct Limits {
    size_t max_requests = 64;
    uint64_t max_held_bytes = uint64_t{1} << 30;
  };

  explicit WorkspaceShares(Limits limits);
  ~WorkspaceShares();
  WorkspaceShares(const WorkspaceShares&) = delete;
  WorkspaceShares& operator=(const WorkspaceShares&) = delete;

  // One more request of `key` in flight, for as long as the share lives; null, counting
  // nothing, when `key` has `max_requests` in flight already. The share counts the bytes its
  // request holds against `key`'s part, and gives back whatever it still holds when it ends.
  std::shared_ptr<http::Share> enter(const std::string& key);

  // What `key` has in flight now.
  size_t requests(const std::string& key) const;
  uint64_t held_bytes(const std::string& key) const;
  // Keys with anything in flight.
  size_t tracked() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillet::server
