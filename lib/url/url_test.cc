/*
 * Checks parse() and domain_to_ascii() by their results: components, rebuilt URLs and exact error
 * texts. Two tests run through tables, with SCOPED_TRACE naming the input that failed; the others
 * follow single inputs. The parse tests assert has_value() before they read a result, since
 * reading the absent side of it would be undefined.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace quillet::url {
namespace {

struct Accepted {
  const char* input;
  const char* scheme;
  const char* host;  // hostname(), "" when there is none
  const char* request_target;
};

// URLs as the client forms them: the server URL followed by an endpoint path.
TEST(UrlParse, ClientRequestUrls) {
  // The first "?" starts the query, so a path appended after "?x=1" becomes part of it. "%2e%2E"
  // counts as "..", which removes "destinations" and leaves the "/". "localhost:8080" has no "//",
  // so it reads as a scheme and an opaque path. In "0x7f.1" the last part fills the three
  // remaining bytes.
  const Accepted cases[] = {
      {"http://127.0.0.1:8080/v1/rewrite?format=json", "http", "127.0.0.1",
       "/v1/rewrite?format=json"},
      {"http://127.0.0.1:8080/?x=1/v1/rewrite?format=json", "http", "127.0.0.1",
       "/?x=1/v1/rewrite?format=json"},
      {"http://h/v1/clickhouse/destinations/a b", "http", "h", "/v1/clickhouse/destinations/a%20b"},
      {"http://h/v1/clickhouse/destinations/../x", "http", "h", "/v1/clickhouse/x"},
      {"http://h/v1/clickhouse/destinations/%2e%2E", "http", "h", "/v1/clickhouse/"},
      {"HTTP://X/", "http", "x", "/"},
      {"https://Example.COM", "https", "example.com", "/"},
      {"http://0x7f.1/", "http", "127.0.0.1", "/"},
      {"http://0177.0.0.1:80/", "http", "127.0.0.1", "/"},
      {"http://[0:0:0:0:0:0:0:1]:9000/", "http", "[::1]", "/"},
      {"http://bücher.example/", "http", "xn--bcher-kva.example", "/"},
      {"localhost:8080", "localhost", "", "8080"},
      {"http://h/a?b c#d e", "http", "h", "/a?b%20c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->hostname(), c.host);
    EXPECT_EQ(url->request_target(), c.request_target);
  }
}

TEST(UrlParse, PortsAndQueries) {
  auto url = parse("http://127.0.0.1:8080/?x=1/v1/rewrite?format=json");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/");
  EXPECT_EQ(url->query, "x=1/v1/rewrite?format=json");

  // Parsing drops a port equal to the scheme's default, so effective_port() has to supply 443 and
  // href() prints none.
  url = parse("https://h:443/");
  ASSERT_TRUE(url.has_value());
  EXPECT_FALSE(url->port.has_value());
  EXPECT_EQ(url->effective_port(), 443);
  EXPECT_EQ(url->href(), "https://h/");

  // Leading zeros add nothing to the value, however many there are: this is 80, the default for
  // http.
  url = parse("http://h:00000000000000000000080/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->effective_port(), 80);
  EXPECT_FALSE(url->port.has_value());
}

TEST(UrlParse, FailureReasons) {
  // Several inputs sit just past a limit. 4294967377 is 2^32 + 81, which would pass as port 81 if
  // a 32-bit value wrapped, and 0x100000000 is one more than the largest IPv4 address. "a%25b"
  // fails because the host is decoded before its characters are checked.
  const struct {
    const char* input;
    const char* reason;
  } cases[] = {
      {"127.0.0.1:8080", "relative URL without a base"},
      {"/v1/rewrite", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"http://[::1]:99999/", "invalid port number"},
      {"http://h:8o/", "invalid port number"},
      {"http://h:4294967377/", "invalid port number"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"sc://a<b/", "invalid domain character"},
      {"http://xn--a.b\xC3\xBC/", "invalid international domain name"},
      {"http://a.\xE2\x80\x8D.b/", "invalid international domain name"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1.2.3.04]/", "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse(c.input);
    // href() is evaluated only when the assertion fails, which is when a URL exists.
    ASSERT_FALSE(url.has_value()) << "parsed as " << url->href();
    EXPECT_EQ(url.error(), c.reason);
  }
}

TEST(UrlParse, RelativeAgainstOpaqueBase) {
  auto base = parse("mailto:someone@example.org");
  ASSERT_TRUE(base.has_value());
  EXPECT_TRUE(base->opaque_path);
  // An opaque path has no segments to resolve "x" against, but a lone fragment can be attached to
  // such a base.
  auto url = parse("x", &*base);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error(), "relative URL with a cannot-be-a-base base");
  url = parse("#top", &*base);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->href(), "mailto:someone@example.org#top");
}

TEST(UrlParse, InputCleanup) {
  // Surrounding controls and spaces go, tabs and newlines go everywhere, and bytes that are
  // not UTF-8 read as U+FFFD.
  auto url = parse(" \x01http://h/a\tb\nc\r \x1f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "http://h/abc");

  // The stray 0xff and the cut-off 0xc3 each become one U+FFFD, whose UTF-8 bytes are EF BF BD.
  url = parse("http://h/\xff?\xc3");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "http://h/%EF%BF%BD?%EF%BF%BD");

  // The explicit length carries the NUL and the "b" after it, where a C string would end at "a".
  url = parse(std::string_view("http://h/a\0b", 12));
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->path, "/a%00b");
}

TEST(UrlDomainToAscii, LenientAndStrict) {
  EXPECT_EQ(domain_to_ascii("Bücher.Example"), "xn--bcher-kva.example");
  EXPECT_EQ(domain_to_ascii("a..b"), "a..b");
  EXPECT_EQ(domain_to_ascii("-x-"), "-x-");
  EXPECT_EQ(domain_to_ascii("a_b"), "a_b");
  EXPECT_FALSE(domain_to_ascii("a_b", true).has_value());
  EXPECT_FALSE(domain_to_ascii("a..b", true).has_value());
  EXPECT_EQ(domain_to_ascii("a b").error(), "invalid domain character");
  // A malformed "xn--" label passes while the whole name is ASCII, but fails once another label,
  // here "ß", is not.
  EXPECT_EQ(domain_to_ascii("xn--a"), "xn--a");
  EXPECT_EQ(domain_to_ascii("xn--a.\xC3\x9F").error(), "invalid international domain name");
  // This is a soft hyphen, which the UTS #46 mapping removes, leaving an empty name.
  EXPECT_EQ(domain_to_ascii("\xc2\xad").error(), "invalid international domain name");
}

}  // namespace
}  // namespace quillet::url
