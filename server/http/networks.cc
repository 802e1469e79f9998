#include "http/networks.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace quillet::server::http {

namespace ip = boost::asio::ip;

namespace {

std::string bad_block(std::string_view text, std::string_view why) {
  std::string message = "invalid network '";
  message += text;
  message += "': ";
  message += why;
  return message;
}

bool in(const ip::network_v4& network, const ip::address_v4& address) {
  const uint32_t bits = network.prefix_length();
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (address.to_uint() & mask) == network.address().to_uint();
}

bool in(const ip::network_v6& network, const ip::address_v6& address) {
  const auto want = network.address().to_bytes();
  const auto got = address.to_bytes();
  unsigned bits = network.prefix_length();
  for (size_t i = 0; i < want.size() && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((want[i] & mask) != (got[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

std::expected<Networks, std::string> Networks::parse(const std::vector<std::string>& blocks) {
  Networks networks;
  for (const std::string& text : blocks) {
    const size_t slash = text.find('/');
    boost::system::error_code ec;
    const ip::address address = ip::make_address(text.substr(0, slash), ec);
    if (ec) return std::unexpected(bad_block(text, "expected an IP address, then optionally /PREFIX"));
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      return std::unexpected(bad_block(text, "write an IPv4 network in dotted form, as a.b.c.d/N"));
    }
    const unsigned longest = address.is_v4() ? 32 : 128;
    unsigned prefix = longest;
    if (slash != std::string::npos) {
      const std::string_view digits = std::string_view(text).substr(slash + 1);
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || prefix > longest) {
        return std::unexpected(bad_block(text, "the prefix length must be a number from 0 to " + std::to_string(longest)));
      }
    }
    // Bits past the prefix are a typing slip more often than a shorthand: "10.0.0.1/8" may
    // have meant one address, and trusting a whole network by mistake is costly.
    if (address.is_v4()) {
      const ip::network_v4 network(address.to_v4(), static_cast<unsigned short>(prefix));
      if (network.canonical().address() != address.to_v4()) {
        return std::unexpected(
            bad_block(text, "bits are set past the prefix; did you mean " + network.canonical().to_string() + '?'));
      }
      networks.v4_.push_back(network);
    } else {
      const ip::network_v6 network(address.to_v6(), static_cast<unsigned short>(prefix));
      if (network.canonical().address() != address.to_v6()) {
        return std::unexpected(
            bad_block(text, "bits are set past the prefix; did you mean " + network.canonical().to_string() + '?'));
      }
      networks.v6_.push_back(network);
    }
  }
  return networks;
}

bool Networks::contains(const ip::address& given) const {
  ip::address address = given;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    return std::ranges::any_of(v4_, [&](const auto& network) { return in(network, address.to_v4()); });
  }
  return std::ranges::any_of(v6_, [&](const auto& network) { return in(network, address.to_v6()); });
}

bool Networks::contains(std::string_view text) const {
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(text), ec);
  return !ec && contains(address);
}

}  // namespace quillet::server::http
