/*
 * Checks how destination ids become request paths and which proxy base URLs call for an API key.
 * The path cases are verified twice, first as text and then through the URL parser, because an
 * encoding that looks right could still be rewritten when the request is made.
 */
#include "commands/clickhouse.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "url/url.h"

namespace quillet {
namespace {

TEST(DestinationPath, IdBecomesExactlyOneSegment) {
  struct Case {
    std::string_view id;
    std::string_view segment;
  };
  // An existing "%" is encoded again, so "%2e" becomes "%252e" and cannot turn into a dot segment.
  // Dots stay as they are when other characters keep the segment from being "." or "..", as in
  // "...". Bytes outside ASCII are encoded one at a time.
  const Case cases[] = {
      {"abc123", "abc123"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"../all", "..%2Fall"},
      {"a\\b", "a%5Cb"},
      {"a?b=1", "a%3Fb=1"},
      {"a#b", "a%23b"},
      {"a%20b", "a%2520b"},
      {"%2e", "%252e"},
      {"%2E%2e", "%252E%252e"},
      {".%2e", ".%252e"},
      {"a\tb", "a%09b"},
      {"\n..", "%0A.."},
      {". ", ".%20"},
      {" ", "%20"},
      {"...", "..."},
      {"x.y-z_~!$&'()*+,;=:@", "x.y-z_~!$&'()*+,;=:@"},
      {"\"<>`{}^", "%22%3C%3E%60%7B%7D%5E"},
      {"\x7f\xc3\xa9", "%7F%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto path = destination_path(c.id);
    ASSERT_TRUE(path.has_value()) << path.error().text();
    std::string expected = "/v1/clickhouse/destinations/";
    expected += c.segment;
    EXPECT_EQ(*path, expected);

    // What the request will really address: the URL parser must leave the segment as it is.
    std::string url_text = "http://127.0.0.1:8080/base";
    // The base path "/base" shows that the destination path is appended to what is there; a ".."
    // taken as a parent step would shorten the target.
    url_text += *path;
    auto url = url::parse(url_text);
    ASSERT_TRUE(url.has_value());
    std::string target = "/base";
    target += expected;
    EXPECT_EQ(url->request_target(), target);
  }
}

TEST(DestinationPath, RefusesIdsThatAreNoSegment) {
  // These three pass through the encoder unchanged, so only the check after it stops them.
  for (std::string_view id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    auto path = destination_path(id);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().text(), "destination id must not be empty, \".\" or \"..\"");
  }
}

TEST(ProxyNeedsApiKey, OnlyAbsoluteUrlsOnTheHostedProxyPath) {
  struct Case {
    std::string_view proxy_base_url;
    bool needs_key;
  };
  // The negative cases each miss one condition: the slash after "clickhouse", the prefix at the
  // very start of the path, its lower case, a path rather than a query, or a URL that parses at
  // all.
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
    EXPECT_EQ(proxy_needs_api_key(c.proxy_base_url), c.needs_key) << c.proxy_base_url;
  }
}

}  // namespace
}  // namespace quillet
