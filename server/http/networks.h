#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::server::http {

// A set of IP networks, such as the proxies trusted to say whom they forward for.
class Networks {
 public:
  // Each block is "a.b.c.d/N", "v6::/N", or one address alone; the error names the block and
  // what is wrong with it.
  static std::expected<Networks, std::string> parse(const std::vector<std::string>& blocks);

  // An IPv4 address seen as ::ffff:a.b.c.d (a dual-stack socket's peer) counts as IPv4.
  bool contains(const boost::asio::ip::address& address) const;
  // False for text that is not an IP address.
  bool contains(std::string_view address) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

}  // namespace quillet::server::http
