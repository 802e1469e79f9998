/*
 * Runs one table of raw request heads through head_too_large and checks the status, method and
 * target it reads out of each. The rows cover where the line feed falls against the limit and
 * against half of it, and where the method and target stop.
 */
#include "http/head_limit.h"

#include <gtest/gtest.h>

namespace quillet::server::http {
namespace {

TEST(HeadLimitTest, TellsALongRequestLineFromLongFields) {
  struct Case {
    std::string name;
    std::string received;
    size_t limit;
    unsigned status;
    std::string method;
    std::string target;
  };
  // This is 234 characters long. With "POST " before it and " HTTP/1.1\r\n" after it the request
  // line takes 250 bytes, so a limit of 249 (the size plus 15) leaves out just the line feed,
  // while a limit of 400 holds the line but is more than half used.
  const std::string long_target = "/v1/proxy/clickhouse/dst_1/?query=" + std::string(200, 'x');
  const std::vector<Case> cases = {
      {"a request line that does not end within the limit", "GET " + long_target, 100, 414, "GET",
       long_target.substr(0, 96)},
      {"a request line ending just past the limit", "POST " + long_target + " HTTP/1.1\r\nHost: a\r\n\r\n",
       long_target.size() + 15, 414, "POST", long_target},
      {"a request line taking more than half of the room", "POST " + long_target + " HTTP/1.1\r\nA: " +
       std::string(300, 'a'), 400, 414, "POST", long_target},
      {"fields past the limit behind a short request line",
       "GET /healthz HTTP/1.1\r\nCookie: " + std::string(300, 'c'), 200, 431, "GET", "/healthz"},
      {"a bare line feed ends the line as well", "GET /metrics HTTP/1.1\nA: " + std::string(300, 'a'), 100, 431,
       "GET", "/metrics"},
      {"no space: a method alone", std::string(300, 'G'), 100, 414, std::string(100, 'G'), ""},
      {"control characters end the method and the target", "GET /v1/a\x1b[2Jb" + std::string(300, 'x'), 100, 414,
       "GET", "/v1/a"},
      {"a method cut by one", "GE\tT /healthz" + std::string(300, 'x'), 100, 414, "GE", ""},
  };
  for (const auto& c : cases) {
    const auto head = head_too_large(c.received, c.limit);
    EXPECT_EQ(head.status, c.status) << c.name;
    EXPECT_EQ(head.method, c.method) << c.name;
    EXPECT_EQ(head.target, c.target) << c.name;
  }
}

}  // namespace
}  // namespace quillet::server::http
