/*
 * Pins down which proxy choose_proxy picks for a set of variables, and what it reads out of the
 * proxy URL. The outcome has two layers, tested from the outside in: an error when the proxy
 * cannot be used, then an empty optional when the connection goes direct. Only after both is the
 * Proxy itself looked at.
 */
#include "http/proxy.h"

#include <gtest/gtest.h>

namespace quillet::http {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

TEST(ChooseProxy, FollowsTheUsualVariables) {
  struct Case {
    const char* name;
    std::string scheme, host;
    Env env;
    std::optional<std::string> proxy;  // "host:port", or none for a direct connection
  };
  // A bare "p" is read as an http proxy on port 80, even for an https target. The IPv6 case
  // expects "::2:8" because the host loses its brackets, leaving "::2" joined to port "8".
  const Case cases[] = {
      {"nothing set", "https", "api.example.com", {}, {}},
      {"https_proxy", "https", "api.example.com", {{"https_proxy", "http://p:3128"}}, "p:3128"},
      {"HTTPS_PROXY", "https", "api.example.com", {{"HTTPS_PROXY", "p"}}, "p:80"},
      {"http_proxy", "http", "api.example.com", {{"http_proxy", "http://p:1"}}, "p:1"},
      {"HTTP_PROXY is never read", "http", "api.example.com", {{"HTTP_PROXY", "http://p:1"}}, {}},
      {"all_proxy as fallback", "http", "api.example.com", {{"all_proxy", "http://a:2"}}, "a:2"},
      {"https ignores http_proxy", "https", "api.example.com", {{"http_proxy", "http://p:1"}}, {}},
      {"no_proxy suffix", "https", "api.example.com", {{"https_proxy", "p"}, {"no_proxy", "example.com"}}, {}},
      {"no_proxy leading dot", "https", "api.example.com", {{"https_proxy", "p"}, {"NO_PROXY", ".example.com"}}, {}},
      {"no_proxy is not a substring match", "https", "notexample.com",
       {{"https_proxy", "p"}, {"no_proxy", "example.com"}}, "p:80"},
      {"no_proxy star", "https", "x.y", {{"https_proxy", "p"}, {"no_proxy", " other, *"}}, {}},
      {"loopback goes direct", "http", "127.0.0.1", {{"http_proxy", "http://p:1"}}, {}},
      {"localhost goes direct", "http", "localhost", {{"http_proxy", "http://p:1"}}, {}},
      {"ipv6 proxy", "https", "h", {{"https_proxy", "http://[::2]:8"}}, "::2:8"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_proxy(c.scheme, c.host, fixed_environment(c.env));
    ASSERT_TRUE(chosen.has_value()) << c.name << ": " << chosen.error().diagnostic();
    if (!c.proxy) {
      EXPECT_FALSE(chosen->has_value()) << c.name;
    } else {
      // Ends the whole test on failure, because the next line dereferences the inner optional.
      ASSERT_TRUE(chosen->has_value()) << c.name;
      EXPECT_EQ((*chosen)->host + ":" + (*chosen)->port, *c.proxy) << c.name;
    }
  }
}

TEST(ChooseProxy, CredentialsAndUnsupportedSchemes) {
  // The user information is percent-decoded before it is encoded as Base64: "%40" becomes "@" and
  // "%3A" becomes ":".
  auto chosen = choose_proxy("https", "h", fixed_environment({{"https_proxy", "http://us%40er:p%3Ass@p:8"}}));
  ASSERT_TRUE(chosen.has_value() && chosen->has_value());
  EXPECT_EQ((*chosen)->authorization, "Basic dXNAZXI6cDpzcw==");  // us@er:p:ss

  // An unsupported proxy is an error, not a silent direct connection.
  auto socks = choose_proxy("https", "h", fixed_environment({{"https_proxy", "socks5://p:1080"}}));
  ASSERT_FALSE(socks.has_value());
  EXPECT_EQ(socks.error().text(), "unsupported proxy scheme 'socks5'; only http proxies are supported");
}

}  // namespace
}  // namespace quillet::http
