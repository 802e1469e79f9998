/*
 * Checks that an identity is stable within one hasher, differs between differing credentials and
 * contains none of the parameters it was made from. Each pair goes through the same hasher; a
 * second one then shows that the key counts.
 */
#include "proxy/identity.h"

#include <gtest/gtest.h>

namespace quillet::server::proxy {
namespace {

TEST(IdentityHasher, TellsIdentitiesApartWithoutShowingThem) {
  const IdentityHasher hasher;
  struct Case {
    const char* what;
    Credentials a;
    Credentials b;
  };
  // Joined without a mark between parts, both sides of the fourth pair would read
  // user=abpassword=c.
  const Case cases[] = {
      {"another password", {{}, {"user=admin", "password=a"}}, {{}, {"user=admin", "password=b"}}},
      {"another user", {{{"X-ClickHouse-User", "limited"}}, {}}, {{{"X-ClickHouse-User", "default"}}, {}}},
      {"a header is not a parameter", {{{"Authorization", "Basic eA=="}}, {}}, {{}, {"Basic eA=="}}},
      {"parts run together", {{}, {"user=ab", "password=c"}}, {{}, {"user=a", "bpassword=c"}}},
      {"nothing is someone too", {{}, {}}, {{}, {"user=default"}}},
  };
  for (const auto& c : cases) {
    const auto a = hasher.identity(c.a);
    EXPECT_EQ(a, hasher.identity(c.a)) << c.what;
    EXPECT_NE(a, hasher.identity(c.b)) << c.what;
    // The 32 bytes of an HMAC-SHA256, two hex digits each.
    EXPECT_EQ(a.size(), 64u) << c.what;
    for (const auto& parameter : c.a.parameters) EXPECT_EQ(a.find(parameter), std::string::npos) << c.what;
  }
  // Another process, another key: the same credentials hash differently.
  EXPECT_NE(IdentityHasher().identity(cases[0].a), hasher.identity(cases[0].a));
}

}  // namespace
}  // namespace quillet::server::proxy
