/*
 * Runs the client lookup over a table of peers and forwarded fields with one IPv4 and one IPv6
 * network trusted, then once with no trusted network at all.
 */
#include "http/client_address.h"

#include <gtest/gtest.h>

namespace quillet::server::http {
namespace {

TEST(ClientAddressTest, TrustsOnlyWhatTrustedProxiesWrote) {
  const auto trusted = Networks::parse({"10.0.0.0/8", "2001:db8::/32"});
  // Stops the test here if the networks do not parse, since the loop below dereferences them.
  ASSERT_TRUE(trusted.has_value());
  struct Case {
    std::string name;
    std::string peer;
    std::vector<std::string> forwarded_for;  // one X-Forwarded-For field each
    std::string client;
  };
  const std::vector<Case> cases = {
      {"an untrusted peer is the client, whatever it claims", "198.51.100.4", {"127.0.0.1"}, "198.51.100.4"},
      {"a trusted peer without the field is the client", "10.0.0.2", {}, "10.0.0.2"},
      {"a trusted peer names the client", "10.0.0.2", {"203.0.113.5"}, "203.0.113.5"},
      {"what the client wrote left of the proxy's entry proves nothing", "10.0.0.2",
       {"127.0.0.1, 192.0.2.1, 203.0.113.5"}, "203.0.113.5"},
      {"trusted hops are skipped from the right", "10.0.0.2", {"203.0.113.5, 10.1.1.1 ,10.2.2.2"}, "203.0.113.5"},
      {"the field over several lines is one list", "10.0.0.2", {"203.0.113.5", "10.1.1.1"}, "203.0.113.5"},
      {"empty list elements are skipped", "10.0.0.2", {", 203.0.113.5,,"}, "203.0.113.5"},
      {"every entry trusted: the left-most is the client", "10.0.0.2", {"10.9.9.9, 10.1.1.1"}, "10.9.9.9"},
      {"an entry that is no address stops at the proxy that passed it", "10.0.0.2", {"203.0.113.5, unknown"},
       "10.0.0.2"},
      {"past a trusted hop, a bad entry stops at that hop", "10.0.0.2", {"garbage, 10.1.1.1"}, "10.1.1.1"},
      {"an address with a port is no address", "10.0.0.2", {"203.0.113.5:4711"}, "10.0.0.2"},
      {"IPv6, bracketed or not", "2001:db8::1", {"[2001:db8:1::5], 2001:0db8::7, 2606:4700::1"}, "2606:4700::1"},
      {"a dual-stack peer's IPv4 form is trusted too", "::ffff:10.0.0.2", {"203.0.113.5"}, "203.0.113.5"},
      {"a peer shown as no address stays as it is", "-", {"203.0.113.5"}, "-"},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields head;
    // Insert adds a further field of the same name where set would replace the earlier one, which
    // the case with several lines depends on.
    for (const auto& value : c.forwarded_for) head.insert("X-Forwarded-For", value);
    EXPECT_EQ(client_address(c.peer, head, *trusted), c.client) << c.name;
  }
}

TEST(ClientAddressTest, NothingTrustedByDefault) {
  boost::beast::http::fields head;
  head.insert("X-Forwarded-For", "203.0.113.5");
  // Even a loopback peer gets no trust unless it is configured, so its header is ignored.
  EXPECT_EQ(client_address("127.0.0.1", head, Networks{}), "127.0.0.1");
}

}  // namespace
}  // namespace quillet::server::http
