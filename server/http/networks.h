#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillet::server::http {

using Network = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;

// One block: "a.b.c.d/N", "v6::/N", or one address alone. Bits set past the prefix are refused:
// "10.0.0.1/8" is a typing slip more often than a shorthand, and trusting or allowing a whole
// network by mistake is costly. The error names the block and what is wrong with it.
std::expected<Network, std::string> parse_network(std::string_view text);
// The same error form, for a caller's own rules about a block.
std::string bad_network(std::string_view text, std::string_view why);

bool contains(const boost::asio::ip::network_v4& network, const boost::asio::ip::address_v4& address);
bool contains(const boost::asio::ip::network_v6& network, const boost::asio::ip::address_v6& address);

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
