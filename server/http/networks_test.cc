/*
 * Checks Networks from the text of its blocks to its answers: one table for which addresses a set
 * holds, one for blocks that must be refused and what the error says. Addresses are passed as
 * text, so the parsing overload of contains is covered along with the address one it calls.
 */
#include "http/networks.h"

#include <gtest/gtest.h>

namespace quillet::server::http {
namespace {

TEST(NetworksTest, Contains) {
  struct Case {
    std::vector<std::string> blocks;
    std::string address;
    bool contained;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.0/8"}, "10.255.0.1", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"192.0.2.7"}, "192.0.2.7", true},  // a lone address is itself
      {{"192.0.2.7"}, "192.0.2.8", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "::1", false},  // families never mix
      {{"172.16.0.0/12"}, "172.31.255.255", true},
      {{"172.16.0.0/12"}, "172.32.0.0", false},
      // A dual-stack socket shows an IPv4 peer as ::ffff:a.b.c.d.
      {{"127.0.0.0/8"}, "::ffff:127.0.0.1", true},
      {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
      {{"2001:db8::/33"}, "2001:db8:8000::1", false},
      {{"::1"}, "::1", true},
      {{"::/0"}, "fe80::1", true},
      {{"10.0.0.0/8", "::1"}, "::1", true},
      {{}, "127.0.0.1", false},
      {{"10.0.0.0/8"}, "not an address", false},
      {{"10.0.0.0/8"}, "-", false},
  };
  for (const auto& c : cases) {
    auto networks = Networks::parse(c.blocks);
    // ASSERT rather than EXPECT: it leaves the test on failure, before the next line reaches into
    // a result that has no value.
    ASSERT_TRUE(networks.has_value()) << networks.error();
    EXPECT_EQ(networks->contains(c.address), c.contained) << c.address;
  }
}

TEST(NetworksTest, RefusesWhatIsNotANetwork) {
  struct Case {
    std::string block;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/33", "from 0 to 32"},
      {"2001:db8::/129", "from 0 to 128"},
      {"10.0.0.0/", "from 0 to 32"},
      {"10.0.0.0/8x", "from 0 to 32"},
      {"10.0.0.0/-1", "from 0 to 32"},
      {"10.0.0.1/8", "did you mean 10.0.0.0/8?"},
      {"2001:db8::1/32", "did you mean 2001:db8::/32?"},
      {"::ffff:10.0.0.0/104", "dotted form"},
      {"example.com", "expected an IP address"},
      {"", "expected an IP address"},
      {"10.0.0/8", "expected an IP address"},
  };
  for (const auto& c : cases) {
    // A good block goes first, so the error must come from a later entry and name that one.
    auto networks = Networks::parse({"127.0.0.1", c.block});
    ASSERT_FALSE(networks.has_value()) << c.block;
    // The quotes keep this check meaningful for the empty block, where it looks for '' instead of
    // an empty string, which is found in any text.
    EXPECT_NE(networks.error().find("'" + c.block + "'"), std::string::npos) << networks.error();
    EXPECT_NE(networks.error().find(c.says), std::string::npos) << networks.error();
  }
}

}  // namespace
}  // namespace quillet::server::http
