/*
 * Checks which proxy base URLs are taken to need the API key, from the text module's header alone.
 */
#include "commands/clickhouse_text.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(ProxyNeedsApiKey, OnlyAbsoluteUrlsOnTheHostedProxyPath) {
  struct Case {
    std::string_view proxy_base_url;
    bool needs_key;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/proxy/clickhouse/abc", true},
      {"https://proxy.example.com/v1/proxy/clickhouse/", true},
      {"HTTPS://Proxy.Example.com:443/v1/proxy/clickhouse/abc?x=1#f", true},
      {"http://h/v1/proxy/./clickhouse/abc", true},  // compared as the parser reads the path
      {"http://h/v1/proxy/clickhouse", false},
      {"http://h/base/v1/proxy/clickhouse/abc", false},
      {"http://h/V1/proxy/clickhouse/abc", false},
      {"http://h?/v1/proxy/clickhouse/abc", false},
      {"/v1/proxy/clickhouse/abc", false},
      {"not a url", false},
      {"http://[::1/v1/proxy/clickhouse/abc", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Prints the URL on failure, since the cases carry no names.
    EXPECT_EQ(proxy_needs_api_key(c.proxy_base_url), c.needs_key) << c.proxy_base_url;
  }
}

}  // namespace
}  // namespace quillet
