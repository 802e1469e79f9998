#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "proxy/upstream_pool.h"
#include "url/url.h"

namespace quillet::server::proxy {

// The whole answer to a request of the proxy's own.
struct OwnAnswer {
  unsigned status = 0;
  std::string body;
};

// Sends a request of the proxy's own (a KILL, a DESCRIBE) as a POST of `body` to `target` on a
// fresh connection to `base`, with `fields` and the proxy's mark, and reads its whole answer:
// within `timeout` once connected, and at most `answer_limit` bytes of it. Why there is no
// answer otherwise.
boost::asio::awaitable<std::expected<OwnAnswer, std::string>> fetch(
    UpstreamPool& upstreams, url::Url base, std::string target, std::vector<std::pair<std::string, std::string>> fields,
    std::string body, std::chrono::seconds timeout = std::chrono::seconds(60),
    uint64_t answer_limit = uint64_t{16} << 20);

}  // namespace quillet::server::proxy
