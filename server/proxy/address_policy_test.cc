/*
 * Checks which upstream addresses the policy refuses, first for single addresses, then for the
 * CIDR text a policy is made from, and last for URL hosts. Tables pair an input with a piece of
 * the expected refusal, where an empty string means allowed, and run it against an unrestricted
 * policy and one limited to networks. The host test sets its own lookup on both policies before it
 * asks them anything, so names are answered from a local map.
 */
#include "proxy/address_policy.h"

#include <gtest/gtest.h>

#include <map>

namespace quillet::server::proxy {
namespace {

namespace ip = boost::asio::ip;

// Makes a policy from blocks the test expects to be readable. The streamed `policy.error()` is
// evaluated only when the expectation fails, so it is not called on a policy that was made. After
// a failure the caller still gets a default policy, and the test runs on with it.
AddressPolicy policy_of(const std::vector<std::string>& networks) {
  auto policy = AddressPolicy::make(networks);
  EXPECT_TRUE(policy) << policy.error();
  return policy.value_or(AddressPolicy{});
}

// Each address against the default policy and a restricted one. `reason`: a piece of the
// refusal, or empty when the address is allowed.
TEST(AddressPolicy, RefusesLinkLocalAndMetadataAndKeepsToTheGivenNetworks) {
  const AddressPolicy open;
  const AddressPolicy restricted = policy_of({"10.0.0.0/8", "2001:db8::/32", "127.0.0.1", "169.254.0.0/16"});
  const struct {
    std::string address;
    std::string open_reason;
    std::string restricted_reason;
  } cases[] = {
      {"169.254.169.254", "link-local", "link-local"},  // listed, and refused all the same
      {"169.254.0.0", "link-local", "link-local"},
      {"169.254.255.255", "link-local", "link-local"},
      {"169.253.255.255", "", "outside"},
      {"169.255.0.0", "", "outside"},
      {"::ffff:169.254.169.254", "link-local", "link-local"},
      {"fe80::1", "link-local", "link-local"},
      {"febf:ffff::1", "link-local", "link-local"},
      {"fec0::1", "", "outside"},
      {"fd00:ec2::254", "metadata", "metadata"},
      {"fd00:ec2::253", "", "outside"},
      {"127.0.0.1", "", ""},
      {"127.0.0.2", "", "outside"},
      {"::ffff:127.0.0.1", "", ""},
      {"::1", "", "outside"},
      {"10.0.0.0", "", ""},
      {"10.255.255.255", "", ""},
      {"::ffff:10.1.2.3", "", ""},
      {"11.0.0.0", "", "outside"},
      {"192.168.1.1", "", "outside"},
      {"2001:db8:ffff::1", "", ""},
      {"2001:db9::", "", "outside"},
  };
  for (const auto& c : cases) {
    const ip::address address = ip::make_address(c.address);
    // The two policies are compared through pointers, so the loop copies neither; each pair holds
    // its own copy of the reason.
    for (const auto& [policy, reason] : {std::pair{&open, c.open_reason}, std::pair{&restricted, c.restricted_reason}}) {
      const auto refused = policy->refuse(address);
      // One comparison covers both mistakes: a refusal where none was expected, and an address let
      // through that should have been refused.
      EXPECT_EQ(refused.has_value(), !reason.empty()) << c.address << ": " << refused.value_or("allowed");
      if (refused && !reason.empty()) {
        EXPECT_NE(refused->find(reason), std::string::npos) << *refused;
        // The refusal must open with the address exactly as the table spells it, so a new row
        // needs the form in which addresses are printed. An IPv4-mapped address is expected to
        // keep its ::ffff: prefix.
        EXPECT_TRUE(refused->starts_with(c.address + " is ")) << *refused;
      }
    }
  }
}

TEST(AddressPolicy, WholeRangesAndFamilies) {
  const AddressPolicy v4_only = policy_of({"0.0.0.0/0"});
  EXPECT_FALSE(v4_only.refuse(ip::make_address("203.0.113.9")));
  EXPECT_TRUE(v4_only.refuse(ip::make_address("169.254.169.254")));
  EXPECT_TRUE(v4_only.refuse(ip::make_address("::1")));
  const AddressPolicy v6_only = policy_of({"::/0"});
  EXPECT_FALSE(v6_only.refuse(ip::make_address("::1")));
  EXPECT_TRUE(v6_only.refuse(ip::make_address("fe80::1")));
  EXPECT_TRUE(v6_only.refuse(ip::make_address("127.0.0.1")));
  // A prefix that ends inside a byte.
  const AddressPolicy odd = policy_of({"10.1.128.0/17", "2001:db8:8000::/33"});
  // With /17 the top bit of the third byte still belongs to the prefix: 255 has it set like 128
  // and lies inside, 127 does not. In the same way /33 takes in the first bit of the third group,
  // so ffff matches 8000 and 7fff does not.
  EXPECT_FALSE(odd.refuse(ip::make_address("10.1.255.1")));
  EXPECT_TRUE(odd.refuse(ip::make_address("10.1.127.1")));
  EXPECT_FALSE(odd.refuse(ip::make_address("2001:db8:ffff::1")));
  EXPECT_TRUE(odd.refuse(ip::make_address("2001:db8:7fff::1")));
}

TEST(AddressPolicy, NetworksThatCannotBeRead) {
  const struct {
    std::string network;
    std::string reason;
  } cases[] = {
      {"", "expected an IP address"},
      {"ten/8", "expected an IP address"},
      {"[::1]/128", "expected an IP address"},
      {"10.0.0.0/", "prefix length"},
      {"10.0.0.0/33", "from 0 to 32"},
      {"::/129", "from 0 to 128"},
      {"10.0.0.0/-1", "prefix length"},
      {"10.0.0.0/ 8", "prefix length"},
      {"10.0.0.0/8/8", "prefix length"},
      {"10.0.0.0/1000", "prefix length"},
      {"10.0.0.1/8", "did you mean 10.0.0.0/8?"},
      {"2001:db8::1/32", "did you mean 2001:db8::/32?"},
      {"::ffff:10.0.0.0/104", "dotted form"},
  };
  for (const auto& c : cases) {
    // A readable block comes first, so the error has to pick out the second one and quote it. For
    // the empty string that means a bare pair of quotes in the message.
    auto policy = AddressPolicy::make({"127.0.0.0/8", c.network});
    // This must be an ASSERT: it leaves the test when a policy was made after all, and the lines
    // below may read `error()` only when there is none.
    ASSERT_FALSE(policy) << c.network;
    EXPECT_NE(policy.error().find("'" + c.network + "'"), std::string::npos) << policy.error();
    EXPECT_NE(policy.error().find(c.reason), std::string::npos) << policy.error();
  }
}

// Hosts as a parsed URL gives them; names come from a table, never from the network.
TEST(AddressPolicy, HostsAndTheNamesTheyResolveTo) {
  // `std::less<>` lets the map be searched with a string_view without building a string first.
  const std::map<std::string, std::vector<std::string>, std::less<>> names = {
      {"ch.local", {"127.0.0.1", "::1"}},
      {"metadata.cloud", {"10.0.0.5", "169.254.169.254"}},
      {"ch.private", {"10.0.0.7"}},
  };
  // Both policies get this lookup, which refers to `names`; the map is declared before them and so
  // outlives them.
  auto lookup = [&names](std::string_view host) -> std::optional<std::vector<ip::address>> {
    const auto found = names.find(host);
    // No value means the name did not resolve. Both policies are expected to let such a host
    // through.
    if (found == names.end()) return std::nullopt;
    std::vector<ip::address> addresses;
    for (const auto& text : found->second) addresses.push_back(ip::make_address(text));
    return addresses;
  };
  AddressPolicy open;
  open.set_lookup(lookup);
  AddressPolicy restricted = policy_of({"10.0.0.0/8"});
  restricted.set_lookup(lookup);
  const struct {
    std::string host;
    std::string open_reason, restricted_reason;  // empty: allowed
  } cases[] = {
      {"169.254.169.254", "169.254.169.254 is link-local", "169.254.169.254 is link-local"},
      {"[fe80::1]", "fe80::1 is link-local", "fe80::1 is link-local"},
      {"[::ffff:a9fe:a9fe]", "::ffff:169.254.169.254 is link-local", "::ffff:169.254.169.254 is link-local"},
      {"[fd00:ec2::254]", "fd00:ec2::254 is the cloud metadata address", "fd00:ec2::254 is the cloud metadata address"},
      {"127.0.0.1", "", "127.0.0.1 is outside"},
      {"[::1]", "", "::1 is outside"},
      {"10.1.1.1", "", ""},
      {"ch.local", "", "ch.local: 127.0.0.1 is outside"},
      {"metadata.cloud", "metadata.cloud: 169.254.169.254 is link-local", "metadata.cloud: 169.254.169.254 is link-local"},
      {"ch.private", "", ""},
      {"does-not-resolve.example", "", ""},  // judged again at connect time
  };
  for (const auto& c : cases) {
    for (const auto& [policy, reason] : {std::pair{&open, c.open_reason}, std::pair{&restricted, c.restricted_reason}}) {
      const auto refused = policy->refuse_host(c.host);
      EXPECT_EQ(refused.has_value(), !reason.empty()) << c.host << ": " << refused.value_or("allowed");
      if (refused && !reason.empty()) {
        // Only the beginning is compared, so the wording after it may change. For a name, that
        // beginning includes the name and the address that caused the refusal.
        EXPECT_TRUE(refused->starts_with(reason)) << *refused;
      }
    }
  }
}

}  // namespace
}  // namespace quillet::server::proxy
