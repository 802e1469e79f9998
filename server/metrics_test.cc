/*
 * Drives Metrics through its public calls and checks only the text that render() returns.
 * samples_of() turns that text into a map and fails the running test on a malformed line, a
 * misplaced header or a repeated sample, so each test checks the format as well as its own
 * numbers. value() then looks up a sample by its name and labels, written exactly as rendered,
 * including label order.
 */
#include "metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace quillet::server {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The samples of an exposition, by name with labels ("x{a=\"b\"}") -> value, after checking
// that every line is a sample, or a HELP or TYPE line before the samples of its family.
std::map<std::string, std::string> samples_of(const std::string& text) {
  // Group 1 is the name and group 4 the value. Label values holding a quote, backslash or line
  // break do not match, so an id that slipped through unescaped would be reported as a bad line.
  static const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="[^"\\\n]*"(,[a-z_]+="[^"\\\n]*")*\})? ([0-9.e+-]+))");
  static const std::regex help(R"(# HELP ([a-z_]+) [^\n]+)");
  static const std::regex type(R"(# TYPE ([a-z_]+) (counter|histogram))");
  std::map<std::string, std::string> samples;
  std::set<std::string> typed;
  // Checked on the whole text, because getline would read a last line without its newline just the
  // same.
  EXPECT_TRUE(text.empty() || text.ends_with('\n'));
  std::istringstream lines(text);
  std::string line;
  std::string helped;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      helped = m[1];
    } else if (std::regex_match(line, m, type)) {
      // A TYPE line must name the family of the latest HELP line, which ties the two together.
      EXPECT_EQ(m[1], helped) << line;
      EXPECT_TRUE(typed.insert(m[1]).second) << "family typed twice: " << line;
    } else if (std::regex_match(line, m, sample)) {
      std::string family = m[1];
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        // Histogram samples carry a suffix that their TYPE line lacks: x_bucket is looked up as x.
        // A name that is itself typed keeps its ending, so a counter that happens to end in _count
        // would still be found.
        if (!typed.contains(family) && family.ends_with(suffix)) family.resize(family.size() - strlen(suffix));
      }
      EXPECT_TRUE(typed.contains(family)) << "sample before its TYPE line: " << line;
      // Cut at the last space, since a label value may contain spaces but the number cannot:
      // x{a="b"} 3 is stored as x{a="b"} with the value 3.
      EXPECT_TRUE(samples.emplace(line.substr(0, line.rfind(' ')), m[4]).second) << "repeated: " << line;
    } else {
      ADD_FAILURE() << "not a line of the text format: " << line;
    }
  }
  return samples;
}

// Values stay text, so a sample that is missing ("absent") can be told apart from one that shows
// 0.
std::string value(const std::map<std::string, std::string>& samples, const std::string& name) {
  const auto found = samples.find(name);
  return found == samples.end() ? "absent" : found->second;
}

TEST(Metrics, RequestsByEndpointAndStatus) {
  Metrics metrics;
  metrics.request(EndpointLabel::Healthz, 200, 0, 15);
  metrics.request(EndpointLabel::Healthz, 200, 0, 15);
  metrics.request(EndpointLabel::Destination, 404, 20, 30);
  metrics.request(EndpointLabel::Proxy, 599, 100, 7);
  metrics.request(EndpointLabel::Proxy, 600, 1, 1);  // an upstream's odd status
  // Status 0 lies below the counted range as 600 lies just above it; both must come out as
  // "other", and 599 as itself.
  metrics.request(EndpointLabel::Other, 0, 0, 0);
  const auto samples = samples_of(metrics.render());
  // The byte totals add up over all statuses of an endpoint: proxy read 100 + 1 = 101 bytes,
  // healthz wrote 15 + 15 = 30. An endpoint with no request has no byte sample at all, whereas
  // healthz, which read nothing, shows 0.
  const struct {
    std::string name, value;
  } cases[] = {
      {R"(quillet_http_requests_total{endpoint="healthz",status="200"})", "2"},
      {R"(quillet_http_requests_total{endpoint="destination",status="404"})", "1"},
      {R"(quillet_http_requests_total{endpoint="proxy",status="599"})", "1"},
      {R"(quillet_http_requests_total{endpoint="proxy",status="other"})", "1"},
      {R"(quillet_http_requests_total{endpoint="other",status="other"})", "1"},
      {R"(quillet_http_requests_total{endpoint="rewrite",status="200"})", "absent"},
      {R"(quillet_http_request_bytes_total{endpoint="healthz"})", "0"},
      {R"(quillet_http_response_bytes_total{endpoint="healthz"})", "30"},
      {R"(quillet_http_request_bytes_total{endpoint="proxy"})", "101"},
      {R"(quillet_http_response_bytes_total{endpoint="destination"})", "30"},
      {R"(quillet_http_request_bytes_total{endpoint="rewrite"})", "absent"},
  };
  for (const auto& c : cases) EXPECT_EQ(value(samples, c.name), c.value) << c.name;
}

TEST(Metrics, UpstreamLatencyHistogram) {
  Metrics metrics;
  const std::string id = "0123456789abcdef01234567";
  // On a bound counts under it; past the last, only under +Inf.
  for (auto latency : std::initializer_list<std::chrono::nanoseconds>{microseconds(1000), microseconds(1001),
                                                                     milliseconds(250), seconds(31)}) {
    metrics.proxied("1", id, 200, latency);
  }
  const auto samples = samples_of(metrics.render());
  const std::string bucket = R"(quillet_proxy_upstream_latency_seconds_bucket{destination=")" + id + R"(",le=")";
  // Each count includes the buckets before it. The waits of 1000 and 1001 microseconds fall either
  // side of the first bound, giving 1 and then 2; 0.1 stays at 2, 250 ms lifts 0.25 to 3, and 31 s
  // appears only in +Inf.
  const struct {
    std::string le, count;
  } buckets[] = {
      {"0.001", "1"}, {"0.0025", "2"}, {"0.1", "2"}, {"0.25", "3"}, {"30", "3"}, {"+Inf", "4"},
  };
  for (const auto& b : buckets) EXPECT_EQ(value(samples, bucket + b.le + "\"}"), b.count) << b.le;
  const std::string labels = R"({destination=")" + id + R"("})";
  EXPECT_EQ(value(samples, "quillet_proxy_upstream_latency_seconds_count" + labels), "4");
  // Exact comparison of doubles works because the waits are summed as whole nanoseconds,
  // 31252001000, and divided only once when rendered.
  EXPECT_EQ(std::stod(value(samples, "quillet_proxy_upstream_latency_seconds_sum" + labels)), 31.252001);
  EXPECT_EQ(value(samples, R"(quillet_proxy_requests_total{destination=")" + id + R"(",status_class="2xx"})"), "4");
}

// The cap on labels is per workspace: one past it counts only its own destinations as "other".
TEST(Metrics, ProxiedByDestinationAndStatusClass) {
  // With a cap of two, aaaa and bbbb fill workspace 1, so the order of the calls below matters:
  // cccc has to come after them to be refused.
  Metrics metrics(2);
  const struct {
    std::string workspace;
    std::string id;
    unsigned status;
    uint64_t lists;
  } calls[] = {
      {"1", "aaaa", 200, 3}, {"1", "aaaa", 204, 0}, {"1", "aaaa", 502, 0}, {"1", "bbbb", 404, 1},
      {"1", "cccc", 200, 5},    // past workspace 1's cap
      {"2", "dddd", 200, 0},    // another workspace's, after workspace 1 passed its cap
      {"2", "eeee", 500, 2},
      {"1", "aaaa", 99, 0},     // an impossible status
      {"1", "AAAA", 200, 0},    // not in the store's form: every one of these shares one label
      {"1", "a\"b", 200, 0},
      {"1", "other", 200, 0},
      {"1", std::string(65, 'a'), 200, 0},
      {"1", "", 200, 0},
  };
  for (const auto& c : calls) {
    metrics.proxied(c.workspace, c.id, c.status, milliseconds(1));
    if (c.lists > 0) metrics.lists_rewritten(c.workspace, c.id, c.lists);
  }
  const auto samples = samples_of(metrics.render());
  // The six under "other" with 2xx are cccc and the five malformed ids. Status 99 keeps its
  // destination aaaa and only its class becomes "other", so the two uses of that word are checked
  // apart.
  const struct {
    std::string destination, status_class, count;
  } cases[] = {
      {"aaaa", "2xx", "2"}, {"aaaa", "5xx", "1"},  {"aaaa", "other", "1"}, {"bbbb", "4xx", "1"},
      {"other", "2xx", "6"}, {"cccc", "2xx", "absent"}, {"dddd", "2xx", "1"}, {"eeee", "5xx", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value(samples, R"(quillet_proxy_requests_total{destination=")" + c.destination + R"(",status_class=")" +
                                 c.status_class + "\"}"),
              c.count)
        << c.destination << " " << c.status_class;
  }
  // Only cccc brings lists to the shared entry, hence 5; the malformed ids were sent without any.
  const struct {
    std::string destination, lists;
  } lists[] = {{"aaaa", "3"}, {"bbbb", "1"}, {"other", "5"}, {"eeee", "2"}};
  for (const auto& c : lists) {
    EXPECT_EQ(value(samples, R"(quillet_proxy_in_lists_rewritten_total{destination=")" + c.destination + "\"}"),
              c.lists)
        << c.destination;
  }
}

// Counted from several threads at once, new destinations among them, while being shown: no
// count is lost.
TEST(Metrics, CountsFromManyThreads) {
  // The cap of 8 leaves room for the six ids used, so none of the counts can move to "other".
  Metrics metrics(8);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kRounds; ++i) {
        metrics.request(EndpointLabel::Proxy, 200, 1, 2);
        // Each thread starts at a different letter, so several new ids are likely to be added at
        // the same time. Over its 2000 rounds a thread goes through all six.
        metrics.proxied("1", std::string(1, static_cast<char>('a' + (i + t) % 6)), 200, microseconds(i));
        // Renders at rounds 0, 500, 1000 and 1500 of each thread, checking that the text stays
        // well formed while the counters move.
        if (i % 500 == 0) samples_of(metrics.render());
      }
    });
  }
  // Exact totals can be expected only after the joins, which make every thread's additions visible
  // here.
  for (auto& thread : threads) thread.join();
  const auto samples = samples_of(metrics.render());
  EXPECT_EQ(value(samples, R"(quillet_http_requests_total{endpoint="proxy",status="200"})"),
            std::to_string(kThreads * kRounds));
  // Each of the 4 × 2000 = 8000 requests wrote 2 bytes, so 16000 in all.
  EXPECT_EQ(value(samples, R"(quillet_http_response_bytes_total{endpoint="proxy"})"),
            std::to_string(2 * kThreads * kRounds));
  uint64_t proxied = 0;
  for (char id = 'a'; id < 'g'; ++id) {
    // 2000 rounds do not divide evenly by six, so only the sum over the ids is checked. An id with
    // no sample would yield "absent", on which stoull throws and fails the test.
    proxied += std::stoull(value(samples, std::string(R"(quillet_proxy_upstream_latency_seconds_count{destination=")") +
                                              id + "\"}"));
  }
  EXPECT_EQ(proxied, uint64_t{kThreads * kRounds});
}

}  // namespace
}  // namespace quillet::server
