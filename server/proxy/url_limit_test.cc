/*
 * Checks which parts of an upstream URL give way, and in which order, when it nears the byte
 * limit. Each case spells its limit as a sum of the lengths of the target's parts, so that one
 * byte more or less decides the outcome.
 */
#include "proxy/url_limit.h"

#include <gtest/gtest.h>

namespace quillet::server::proxy {
namespace {

// 45 bytes, as the proxy's own: "query_id=" and a UUID.
const std::string kId = "query_id=01234567-89ab-4cde-8f01-23456789abcd";

TEST(UrlLimitTest, StaysWithinTheUpstreamsLimit) {
  struct Case {
    std::string name;
    std::string base;
    std::string raw_query;
    std::vector<std::string> extra;
    std::string id;  // empty: the client named its query
    bool may_move;
    uint64_t max;
    std::string target;  // expected
    bool sql_in_body;
    bool query_id;
  };
  const std::string sql = "query=" + std::string(100, 'x');  // 106 bytes
  const std::string other = "p=" + std::string(100, 'y');    // 102 bytes
  // In the first case "/?" is 2 bytes, the SQL 106, "&" 1 and the query id 45: 154 in all, which
  // is the limit. At 153 the SQL moves out and leaves 47. With both SQL and `p`, moving the SQL
  // leaves 2 + 102 + 1 + 45 = 150 against a limit of 149, so the id goes too and 104 remain. In
  // the base with a path, 13 is "/clickhouse/?" and 7 is "user=u&".
  const std::vector<Case> cases = {
      {"fits to the byte with the query id", "http://ch:8123/", sql, {}, kId, true, 2 + 106 + 1 + 45,
       "/?" + sql + "&" + kId, false, true},
      {"a byte over: a POST's SQL moves to the body, the query id stays", "http://ch:8123/", sql, {}, kId, true,
       2 + 106 + 45, "/?" + kId, true, true},
      {"a byte over: a GET keeps its SQL and goes without the query id", "http://ch:8123/", sql, {}, kId, false,
       2 + 106 + 45, "/?" + sql, false, false},
      {"a body the SQL cannot go in front of: as a GET", "http://ch:8123/", sql, {}, kId, false, 150, "/?" + sql, false,
       false},
      {"the client's own query id is never left out", "http://ch:8123/", sql, {}, "", false, 100, "/?" + sql, false,
       false},
      {"no SQL in the URL: only the query id can go", "http://ch:8123/", other, {}, kId, true, 2 + 102 + 45,
       "/?" + other, false, false},
      {"moved, and still too long with the query id: both", "http://ch:8123/", sql + "&" + other, {}, kId, true,
       2 + 102 + 45, "/?" + other, true, false},
      {"moved, and too long even so: it goes as short as it can be", "http://ch:8123/", sql + "&" + other, {}, kId,
       true, 50, "/?" + other, true, false},
      {"the base's own path and query count", "https://ch:8443/clickhouse/?user=u", sql, {}, kId, false,
       13 + 7 + 106 + 1 + 45, "/clickhouse/?user=u&" + sql + "&" + kId, false, true},
      {"the base's own path and query count, a byte over", "https://ch:8443/clickhouse/?user=u", sql, {}, kId, true,
       13 + 7 + 106 + 45, "/clickhouse/?user=u&" + kId, true, true},
      {"the proxy's other parameters count", "http://ch:8123/", "database=db", {"l1_structure=v%20UInt64"}, kId, true,
       2 + 11 + 1 + 45 + 1 + 23 - 1, "/?database=db&l1_structure=v%20UInt64", false, false},
      {"every `query` parameter leaves the URL", "http://ch:8123/",
       sql + "&query=SELECT+2&database=db", {}, kId, true, 2 + 11 + 1 + 45, "/?database=db&" + kId, true, true},
  };
  for (const auto& c : cases) {
    const auto base = url::parse(c.base);
    ASSERT_TRUE(base) << c.name;
    const auto url = fit_upstream_url(*base, "", c.raw_query, c.extra, c.id, c.may_move, c.max);
    EXPECT_EQ(url.target, c.target) << c.name;
    // The flags are checked apart from the target, since a URL without SQL does not say whether
    // the SQL is now owed to the body.
    EXPECT_EQ(url.sql_in_body, c.sql_in_body) << c.name;
    EXPECT_EQ(url.query_id, c.query_id) << c.name;
  }
}

}  // namespace
}  // namespace quillet::server::proxy
