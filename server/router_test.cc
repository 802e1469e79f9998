#include "router.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "json/record.h"
#include "scratch_dir.h"

namespace quillet::server {
namespace {

struct Bootstrapped {
  std::string workspace_slug;
  std::string api_key;
  std::string api_key_preview;
};

struct Created {
  std::string id;
  std::string proxy_base_url;
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("quillet-router-");
    auto store = Store::open((dir_->path() / "q.db").string());
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    service_ = std::make_unique<Service>(Service{*store_, "https://q.example.com", false});
    service_->upstream_addresses.set_lookup(lookup_from_table);
  }

  // Names are looked up here, never on the network; any other name does not resolve.
  static std::optional<std::vector<boost::asio::ip::address>> lookup_from_table(std::string_view host) {
    if (host == "localhost") return std::vector{boost::asio::ip::make_address("127.0.0.1")};
    if (host == "metadata.test") {
      return std::vector{boost::asio::ip::make_address("10.0.0.1"), boost::asio::ip::make_address("169.254.169.254")};
    }
    return std::nullopt;
  }
  void TearDown() override { dir_.reset(); }

  Response send(std::string method, std::string target, std::string body = "",
                std::optional<std::string> key = std::nullopt, std::optional<std::string> workspace = std::nullopt) {
    return route(*service_, Request{std::move(method), std::move(target), std::move(key), std::move(workspace),
                                    std::move(body), "127.0.0.1"});
  }

  Bootstrapped bootstrap(const std::string& body) {
    Response r = send("POST", "/v1/auth/bootstrap", body);
    EXPECT_EQ(r.status, 201u) << r.body;
    static const auto type = json::RecordType<Bootstrapped>("B")
                                 .member("workspace_slug", &Bootstrapped::workspace_slug)
                                 .member("api_key", &Bootstrapped::api_key)
                                 .member("api_key_preview", &Bootstrapped::api_key_preview);
    return json::read_record(r.body, type).value_or(Bootstrapped{});
  }

  Created create(const std::string& key, const std::string& body) {
    Response r = send("POST", "/v1/clickhouse/destinations", body, key);
    EXPECT_EQ(r.status, 201u) << r.body;
    static const auto type = json::RecordType<Created>("C")
                                 .member("id", &Created::id)
                                 .member("proxy_base_url", &Created::proxy_base_url);
    return json::read_record(r.body, type).value_or(Created{});
  }

  std::optional<ScratchDir> dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Service> service_;
};

TEST_F(RouterTest, RoutesAndMethods) {
  const struct {
    std::string method, target;
    unsigned status;
    std::string allow;
  } cases[] = {
      {"GET", "/healthz", 200, ""},
      {"POST", "/healthz", 405, "GET"},
      {"GET", "/readyz", 200, ""},
      {"POST", "/readyz", 405, "GET"},
      {"GET", "/v1/auth/bootstrap", 405, "POST"},
      {"PUT", "/v1/clickhouse/destinations", 405, "GET, POST"},
      {"POST", "/v1/clickhouse/destinations/abc", 405, "GET, PATCH, DELETE"},
      {"GET", "/v1/rewrite?format=json", 405, "POST"},
      {"GET", "/", 404, ""},
      {"GET", "/v1/clickhouse/destinations/a/b", 404, ""},
      {"GET", "/v1/clickhouse/destinations/", 404, ""},
      {"GET", "/v1/clickhouse/destinationsabc", 404, ""},
      {"GET", "/healthz/", 404, ""},
      {"GET", "/v1/proxy/clickhouse//ping", 404, ""},
  };
  for (const auto& c : cases) {
    Response r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.allow, c.allow) << c.method << " " << c.target;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_TRUE(r.body.starts_with('{')) << r.body;
  }
}

TEST_F(RouterTest, BootstrapGivesAKeyOnlyForAFreeSlug) {
  Bootstrapped first = bootstrap(R"({"workspace_slug":"acme","label":"laptop","extra":[1]})");
  EXPECT_EQ(first.workspace_slug, "acme");
  EXPECT_TRUE(first.api_key.starts_with("qlt_"));
  EXPECT_EQ(first.api_key_preview, first.api_key.substr(0, 4) + "..." + first.api_key.substr(first.api_key.size() - 4));
  EXPECT_EQ(send("POST", "/v1/auth/bootstrap", R"({"workspace_slug":"acme"})").status, 409u);

  Bootstrapped generated = bootstrap("{}");
  EXPECT_TRUE(generated.workspace_slug.starts_with("ws-"));
  EXPECT_NE(generated.api_key, first.api_key);
  EXPECT_FALSE(bootstrap("").workspace_slug.empty());

  for (const char* body : {R"({"workspace_slug":"Acme"})", R"({"workspace_slug":""})", R"({"workspace_slug":7})",
                           R"({"label":true})", "[]", "{", "null"}) {
    EXPECT_EQ(send("POST", "/v1/auth/bootstrap", body).status, 400u) << body;
  }
}

TEST_F(RouterTest, DestinationLifecycle) {
  const std::string key = bootstrap("{}").api_key;
  Created d = create(key, R"({"name":"prod","upstream_base_url":"https://ch.internal:8443/"})");
  EXPECT_EQ(d.proxy_base_url, "https://q.example.com/v1/proxy/clickhouse/" + d.id + "/");
  const std::string path = "/v1/clickhouse/destinations/" + d.id;

  Response got = send("GET", path, "", key);
  EXPECT_EQ(got.status, 200u);
  EXPECT_NE(got.body.find(R"("min_in_list_items":1000)"), std::string::npos) << got.body;

  Response patched = send("PATCH", path, R"({"min_in_list_items":0})", key);
  EXPECT_EQ(patched.status, 200u);
  EXPECT_NE(patched.body.find(R"("name":"prod")"), std::string::npos) << patched.body;
  EXPECT_NE(patched.body.find(R"("min_in_list_items":0)"), std::string::npos) << patched.body;

  Response list = send("GET", "/v1/clickhouse/destinations", "", key);
  EXPECT_EQ(list.status, 200u);
  EXPECT_NE(list.body.find(d.id), std::string::npos);

  Response deleted = send("DELETE", path, "", key);
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(send("GET", path, "", key).status, 404u);
  EXPECT_EQ(send("GET", "/v1/clickhouse/destinations", "", key).body, R"({"destinations":[]})");
}

TEST_F(RouterTest, DestinationsRejectBadInput) {
  const std::string key = bootstrap("{}").api_key;
  const struct {
    std::string body;
    unsigned status;
  } cases[] = {
      {R"({"name":" ","upstream_base_url":"https://ch/"})", 400},
      {R"({"name":"p","upstream_base_url":"ftp://ch/"})", 400},
      {R"({"name":"p","upstream_base_url":"not a url"})", 400},
      {R"({"name":"p","upstream_base_url":"https://ch/","min_in_list_items":-1})", 400},
      {R"({"name":"p","upstream_base_url":"https://ch/","min_in_list_items":"5"})", 400},
      {R"({"name":"p"})", 400},
      {R"({"name":"p","upstream_base_url":"https://ch/"} x)", 400},
      {R"(["p","https://ch/"])", 400},
      {R"({"name":"p","upstream_base_url":"https://ch/","unknown":{"a":1}})", 201},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send("POST", "/v1/clickhouse/destinations", c.body, key).status, c.status) << c.body;
  }
  const std::string id = create(key, R"({"name":"p","upstream_base_url":"http://ch/"})").id;
  for (const char* body : {R"({"name":""})", R"({"upstream_base_url":"mailto:a@b"})", R"({"name":1})", ""}) {
    EXPECT_EQ(send("PATCH", "/v1/clickhouse/destinations/" + id, body, key).status, 400u) << body;
  }
}

TEST_F(RouterTest, UpstreamIsStoredAsParsedOrRefused) {
  const std::string key = bootstrap("{}").api_key;
  const std::string id = create(key, R"({"name":"p","upstream_base_url":"http://ch/"})").id;
  const std::string controls = "upstream_base_url must not contain control characters or surrounding spaces";
  const std::string credentials = "upstream_base_url must not contain credentials";
  const std::string parameters = "upstream_base_url must not contain credentials (user or password parameters)";
  // The upstream as JSON text, then the stored form, or the error when it is refused.
  const struct {
    std::string json_text;
    std::string stored;
    std::string error;
  } cases[] = {
      {R"(https://CH.Example:443/a/../b)", "https://ch.example/b", ""},
      {R"(https://ch.internal:8443)", "https://ch.internal:8443/", ""},
      {R"(http:\\\\evil.example\\x)", "http://evil.example/x", ""},
      {R"(https://@ch/)", "https://ch/", ""},
      {R"(http://ch.example/\r\nX-Injected: 1)", "", controls},
      {R"(http://c\th/)", "", controls},
      {R"(http://ch/\u007f)", "", controls},
      {R"( http://ch/)", "", controls},
      {R"(http://ch/ )", "", controls},
      {R"(http://ch/\u00a0)", "", controls},
      {R"(https://user:s3cret@ch.example/)", "", credentials},
      {R"(https://user@ch.example/)", "", credentials},
      {R"(https://:s3cret@ch.example/)", "", credentials},
      // ClickHouse takes them from the query too.
      {R"(http://ch/?user=admin&password=s3cret)", "", parameters},
      {R"(http://ch/?database=db&password=s3cret)", "", parameters},
      {R"(http://ch/?us%65r=admin)", "", parameters},
      {R"(http://ch/?database=db&user)", "", parameters},
      {R"(http://ch/?database=analytics&userx=1)", "http://ch/?database=analytics&userx=1", ""},
  };
  struct Answer {
    std::optional<std::string> upstream_base_url;
    std::optional<std::string> error;
  };
  static const auto type = json::RecordType<Answer>("A")
                               .member("upstream_base_url", &Answer::upstream_base_url)
                               .member("error", &Answer::error);
  for (const auto& c : cases) {
    const std::string field = R"("upstream_base_url":")" + c.json_text + '"';
    const struct {
      Response response;
      unsigned success;
    } answers[] = {
        {send("POST", "/v1/clickhouse/destinations", R"({"name":"q",)" + field + "}", key), 201},
        {send("PATCH", "/v1/clickhouse/destinations/" + id, "{" + field + "}", key), 200},
    };
    for (const auto& [r, success] : answers) {
      EXPECT_EQ(r.status, c.error.empty() ? success : 400u) << c.json_text << " " << r.body;
      auto answer = json::read_record(r.body, type);
      ASSERT_TRUE(answer) << r.body;
      EXPECT_EQ(answer->upstream_base_url.value_or(""), c.stored) << c.json_text;
      EXPECT_EQ(answer->error.value_or(""), c.error) << c.json_text;
    }
  }
  // Nothing refused reached the store.
  Response list = send("GET", "/v1/clickhouse/destinations", "", key);
  for (const char* leak : {"s3cret", "X-Injected", "user=", "us%65r", "admin"}) EXPECT_EQ(list.body.find(leak), std::string::npos) << leak;
}

TEST_F(RouterTest, KeysAndWorkspaces) {
  const std::string mine = bootstrap("{}").api_key;
  const std::string theirs = bootstrap("{}").api_key;
  const std::string id = create(theirs, R"({"name":"p","upstream_base_url":"http://ch/"})").id;
  const std::string path = "/v1/clickhouse/destinations/" + id;

  EXPECT_EQ(send("GET", "/v1/clickhouse/destinations").status, 401u);
  EXPECT_EQ(send("GET", "/v1/clickhouse/destinations", "", "qlt_unknown").status, 401u);
  for (const char* method : {"GET", "PATCH", "DELETE"}) {
    EXPECT_EQ(send(method, path, R"({"name":"x"})", mine).status, 404u) << method;
  }
  EXPECT_EQ(send("GET", path, "", theirs).status, 200u);  // untouched by the attempts above
  EXPECT_NE(send("GET", path, "", theirs).body.find(R"("name":"p")"), std::string::npos);
}

TEST_F(RouterTest, RewriteAnswers) {
  const std::string sql = R"j({"sql":"SELECT * FROM t WHERE a IN (1, 2, 3)","min_in_list_items":2})j";
  Response json_answer = send("POST", "/v1/rewrite?format=json", sql, std::nullopt, "default");
  EXPECT_EQ(json_answer.status, 200u) << json_answer.body;
  EXPECT_NE(json_answer.body.find(R"("role":"setup")"), std::string::npos) << json_answer.body;
  EXPECT_NE(json_answer.body.find(R"("rule":"in_list_to_temp_table")"), std::string::npos) << json_answer.body;
  EXPECT_NE(json_answer.body.find(R"("bytes_in":36)"), std::string::npos) << json_answer.body;

  Response script = send("POST", "/v1/rewrite?format=sql_script", sql, std::nullopt, "default");
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.content_type, "text/plain; charset=utf-8");
  EXPECT_NE(script.body.find("CREATE TEMPORARY TABLE"), std::string::npos) << script.body;

  Response unterminated = send("POST", "/v1/rewrite", R"({"sql":"SELECT 1;\nSELECT 'x"})", std::nullopt, "w");
  EXPECT_EQ(unterminated.status, 400u);
  EXPECT_NE(unterminated.body.find("line 2, column 8"), std::string::npos) << unterminated.body;
}

TEST_F(RouterTest, RewriteRejects) {
  const std::string key = bootstrap("{}").api_key;
  const struct {
    std::string target, body;
    std::optional<std::string> key, workspace;
    unsigned status;
  } cases[] = {
      {"/v1/rewrite", R"({"sql":"SELECT 1"})", key, std::nullopt, 200},
      {"/v1/rewrite", R"({"sql":"SELECT 1"})", "qlt_nope", "default", 401},
      {"/v1/rewrite", R"({"sql":"SELECT 1"})", std::nullopt, std::nullopt, 401},
      {"/v1/rewrite?format=xml", R"({"sql":"SELECT 1"})", key, std::nullopt, 400},
      {"/v1/rewrite", R"({"sql":"SELECT 1","dialect":"oracle"})", key, std::nullopt, 400},
      {"/v1/rewrite", R"({"sql":"SELECT 1","rules":"in_list_to_any_array"})", key, std::nullopt, 400},
      {"/v1/rewrite", R"({"sql":"SELECT 1","rules":[1]})", key, std::nullopt, 400},
      {"/v1/rewrite", R"({"sql":"SELECT 1","rules":["in_list_to_any_array"]})", key, std::nullopt, 200},
      {"/v1/rewrite", R"({"sql":"SELECT 1","enable_case_to_temp_table":"yes"})", key, std::nullopt, 400},
      {"/v1/rewrite", R"({"sql":null})", key, std::nullopt, 400},
      {"/v1/rewrite", "SELECT 1", key, std::nullopt, 400},
  };
  for (const auto& c : cases) {
    Response r = send("POST", c.target, c.body, c.key, c.workspace);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.body;
  }

  service_->auth_required = true;
  EXPECT_EQ(send("POST", "/v1/rewrite", R"({"sql":"SELECT 1"})", std::nullopt, "default").status, 401u);
  EXPECT_EQ(send("POST", "/v1/rewrite", R"({"sql":"SELECT 1"})", key).status, 200u);
}

// The head alone decides only what no body could change; whatever it refuses, the full
// request is refused the same way. What it admits is read within the endpoint's body limit.
TEST_F(RouterTest, AdmitRefusesWhatNoBodyCanRescue) {
  const std::string key = bootstrap("{}").api_key;
  Router router(*service_, BodyLimits{1000, 10});
  enum Admitted { Refused, Small, SmallHeavy, LargeHeavy };
  const struct {
    std::string method, target;
    std::optional<std::string> key, workspace;
    unsigned status;  // 0: admitted
    Admitted admitted;
  } cases[] = {
      // Setting an upstream may wait on a name lookup.
      {"POST", "/v1/clickhouse/destinations", key, std::nullopt, 0, SmallHeavy},
      {"PATCH", "/v1/clickhouse/destinations/abc", key, std::nullopt, 0, SmallHeavy},
      {"GET", "/v1/clickhouse/destinations/abc", key, std::nullopt, 0, Small},
      {"POST", "/v1/clickhouse/destinations", "qlt_unknown", std::nullopt, 401, Refused},
      {"PATCH", "/v1/clickhouse/destinations/abc", std::nullopt, std::nullopt, 401, Refused},
      {"POST", "/v1/rewrite?format=json", key, std::nullopt, 0, LargeHeavy},
      {"POST", "/v1/rewrite", std::nullopt, "default", 0, LargeHeavy},
      {"POST", "/v1/rewrite", "qlt_unknown", "default", 401, Refused},
      {"POST", "/v1/rewrite", std::nullopt, std::nullopt, 401, Refused},
      {"POST", "/v1/auth/bootstrap", std::nullopt, std::nullopt, 0, Small},
      {"GET", "/healthz", std::nullopt, std::nullopt, 0, Small},
      {"PUT", "/v1/clickhouse/destinations", key, std::nullopt, 405, Refused},
      {"POST", "/v1/nothing", key, std::nullopt, 404, Refused},
  };
  for (const auto& c : cases) {
    const Request head{c.method, c.target, c.key, c.workspace, "", "127.0.0.1"};
    auto admitted = router.admit(head);
    EXPECT_EQ(admitted ? 0u : admitted.error().status, c.status) << c.method << " " << c.target;
    if (!admitted) {
      EXPECT_EQ(route(*service_, head).status, admitted.error().status) << c.method << " " << c.target;
      continue;
    }
    EXPECT_EQ(admitted->body_limit, c.admitted == LargeHeavy ? 1000u : 10u) << c.method << " " << c.target;
    EXPECT_EQ(admitted->heavy, c.admitted == LargeHeavy || c.admitted == SmallHeavy) << c.method << " " << c.target;
  }
}

// With a store pool, no store call is made while admitting: a key the store must be asked about
// puts the decision off to the pool, and what the endpoint does with the store runs there too. The
// decision that comes is the one made at once without a pool; a key the cache holds is let in at once.
TEST_F(RouterTest, AdmissionLeavesStoreCallsToTheStorePool) {
  const std::string key = bootstrap("{}").api_key;
  http::WorkerPool pool(1, 4);
  service_->store_pool = &pool;
  Router router(*service_, BodyLimits{1000, 10});
  const auto decided = [&](const Request& head) {
    http::Decision admitted = router.admit(head);
    const bool put_off = admitted && admitted->later;
    if (!put_off) return std::pair{false, std::move(admitted)};
    std::promise<http::Decision> decision;
    admitted->later([&](http::Decision d) { decision.set_value(std::move(d)); });
    return std::pair{true, decision.get_future().get()};
  };
  const struct {
    std::string name, method, target;
    std::optional<std::string> key;
    bool put_off;
    unsigned status;  // 0: admitted
    bool on_store;    // handled by the store pool
  } cases[] = {
      {"a key to look up", "GET", "/v1/clickhouse/destinations", key, true, 0, true},
      {"a new destination", "POST", "/v1/clickhouse/destinations", key, true, 0, true},
      {"an unknown key", "GET", "/v1/clickhouse/destinations", "qlt_unknown", true, 401, false},
      {"no key", "GET", "/v1/clickhouse/destinations", std::nullopt, false, 401, false},
      {"a rewrite", "POST", "/v1/rewrite", key, true, 0, false},
      {"a bootstrap", "POST", "/v1/auth/bootstrap", std::nullopt, false, 0, true},
      {"readiness", "GET", "/readyz", std::nullopt, false, 0, true},
      {"health", "GET", "/healthz", std::nullopt, false, 0, false},
  };
  for (const auto& c : cases) {
    auto [put_off, decision] = decided(Request{c.method, c.target, c.key, std::nullopt, "", "127.0.0.1"});
    EXPECT_EQ(put_off, c.put_off) << c.name;
    EXPECT_EQ(decision ? 0u : decision.error().status, c.status) << c.name;
    if (decision) {
      EXPECT_EQ(static_cast<bool>(decision->runner), c.on_store) << c.name;
    }
  }

  KeyCache cache(std::chrono::seconds(5), 10);
  service_->key_cache = &cache;
  const Request listed{"GET", "/v1/clickhouse/destinations", key, std::nullopt, "", "127.0.0.1"};
  EXPECT_TRUE(decided(listed).first);
  auto [put_off, decision] = decided(listed);
  EXPECT_FALSE(put_off);
  EXPECT_TRUE(decision);
  service_->key_cache = nullptr;
  service_->store_pool = nullptr;
}

// A request a quillet proxy sent on is refused before anything else is looked at, whatever it
// asks for: served, it would be a loop, or a way in from that proxy's own network.
TEST_F(RouterTest, AdmitRefusesWhatCameThroughAProxy) {
  const std::string key = bootstrap("{}").api_key;
  http::WorkerPool workers(1);
  proxy::Proxy forwarder(proxy::ProxySettings{}, workers);
  service_->proxy = &forwarder;
  Router router(*service_, BodyLimits{1000, 1000});
  const struct {
    std::string method, target;
    std::optional<std::string> key;
  } cases[] = {
      {"POST", "/v1/auth/bootstrap", std::nullopt},
      {"POST", "/v1/proxy/clickhouse/abc/", key},
      {"POST", "/v1/rewrite", key},
      {"POST", "/v1/clickhouse/destinations", key},
      {"GET", "/healthz", std::nullopt},
  };
  for (const auto& c : cases) {
    Request head{c.method, c.target, c.key, std::nullopt, "", "127.0.0.1"};
    ASSERT_TRUE(router.admit(head)) << c.method << " " << c.target;
    head.via_proxy = true;
    auto admitted = router.admit(head);
    ASSERT_FALSE(admitted) << c.method << " " << c.target;
    EXPECT_EQ(admitted.error().status, 508u);
    EXPECT_EQ(admitted.error().body, R"({"error":"request came through a quillet proxy"})");
  }
  service_->proxy = nullptr;
}

// Any method under a destination's proxy path is let in on a workspace's key, in its header
// only, and served as a stream; without a proxy those paths do not exist.
TEST_F(RouterTest, ProxyPathsAreStreamedForAKey) {
  const std::string key = bootstrap("{}").api_key;
  http::WorkerPool workers(1);
  proxy::Proxy forwarder(proxy::ProxySettings{}, workers);
  service_->proxy = &forwarder;
  Router router(*service_, BodyLimits{1000, 10});
  const struct {
    std::string method, target;
    std::optional<std::string> key;
    unsigned status;  // 0: admitted as a stream
  } cases[] = {
      {"POST", "/v1/proxy/clickhouse/abc/", key, 0},
      {"GET", "/v1/proxy/clickhouse/abc/?query=SELECT+1", key, 0},
      {"GET", "/v1/proxy/clickhouse/abc", key, 0},
      {"DELETE", "/v1/proxy/clickhouse/abc/ping", key, 0},
      {"POST", "/v1/proxy/clickhouse/abc/", std::nullopt, 401},
      {"GET", "/v1/proxy/clickhouse/abc/?query=SELECT+1&api_key=" + key, std::nullopt, 401},
      {"POST", "/v1/proxy/clickhouse/abc/", "qlt_unknown", 401},
      {"GET", "/v1/proxy/clickhouse/", key, 404},
  };
  for (const auto& c : cases) {
    const Request head{c.method, c.target, c.key, std::nullopt, "", "127.0.0.1"};
    auto admitted = router.admit(head);
    EXPECT_EQ(admitted ? 0u : admitted.error().status, c.status) << c.method << " " << c.target;
    if (!admitted) {
      EXPECT_EQ(route(*service_, head).status, admitted.error().status) << c.method << " " << c.target;
      continue;
    }
    EXPECT_TRUE(admitted->streamed) << c.method << " " << c.target;
  }

  service_->proxy = nullptr;
  auto admitted = router.admit(Request{"POST", "/v1/proxy/clickhouse/abc/", key, std::nullopt, "", "127.0.0.1"});
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().status, 404u);
}

// Proxied requests and rewrites count against their caller's share from admission until the
// transport lets the share go: past it 429 with Retry-After. The caller is the workspace where
// keys are required, and the peer's address where anyone may name or mint a workspace.
TEST_F(RouterTest, RequestsInFlightCountAgainstTheCallersShare) {
  http::WorkerPool workers(1);
  proxy::Proxy forwarder(proxy::ProxySettings{}, workers);
  service_->proxy = &forwarder;
  const std::string a = bootstrap(R"({"workspace_slug":"a"})").api_key;
  const std::string b = bootstrap(R"({"workspace_slug":"b"})").api_key;
  auto proxied = [](const std::string& key, std::string peer) {
    return Request{"POST", "/v1/proxy/clickhouse/abc/", key, std::nullopt, "", std::move(peer)};
  };
  auto rewrite = [](const std::string& key, std::string peer) {
    return Request{"POST", "/v1/rewrite", key, std::nullopt, "", std::move(peer)};
  };
  const struct {
    std::string name;
    bool auth_required;
    Request third;
    unsigned status;  // 0: admitted
  } cases[] = {
      {"same workspace, another address", true, proxied(a, "10.0.0.2"), 429},
      {"same workspace, a rewrite", true, rewrite(a, "10.0.0.1"), 429},
      {"another workspace, same address", true, proxied(b, "10.0.0.1"), 0},
      {"open: another workspace, same address", false, proxied(b, "10.0.0.1"), 429},
      {"open: same workspace, another address", false, proxied(a, "10.0.0.2"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceShares shares({.max_requests = 2, .max_held_bytes = 100});
    service_->shares = &shares;
    service_->auth_required = c.auth_required;
    Router router(*service_, BodyLimits{1000, 10});
    auto first = router.admit(proxied(a, "10.0.0.1"));
    auto second = router.admit(rewrite(a, "10.0.0.1"));
    ASSERT_TRUE(first && second);
    auto third = router.admit(c.third);
    EXPECT_EQ(third ? 0u : third.error().status, c.status);
    if (!third) {
      EXPECT_EQ(third.error().retry_after, "1");
      // The place comes back when a request ends.
      first->share.reset();
      EXPECT_TRUE(router.admit(c.third));
    }
  }
  service_->shares = nullptr;
  service_->proxy = nullptr;
}

// Off, bootstrap refuses everyone at the head. On, each client address off the loopback network
// has its own allowance, and the head is refused once it is spent. The client's address counts,
// not the peer's: here every request comes through a load balancer on this machine.
TEST_F(RouterTest, BootstrapPolicyAndRate) {
  service_->bootstrap_limiter = std::make_unique<RateLimiter>(2, 100);
  Router router(*service_, BodyLimits{1000, 1000});
  const struct {
    bool open;
    std::string client;
    std::vector<unsigned> statuses;
  } cases[] = {
      {true, "203.0.113.7", {201, 201, 429, 429}},
      {true, "2001:db8::7", {201, 201, 429}},
      {true, "::ffff:203.0.113.9", {201, 201, 429}},
      {true, "127.0.0.1", {201, 201, 201, 201}},
      {true, "::1", {201, 201, 201}},
      {true, "::ffff:127.0.0.1", {201, 201, 201}},
      {false, "127.0.0.1", {403}},
      {false, "203.0.113.8", {403, 403, 403}},
      {true, "203.0.113.8", {201, 201, 429}},  // refusals while off were not counted
  };
  for (const auto& c : cases) {
    service_->bootstrap_open = c.open;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      const unsigned expected = c.statuses[i];
      Request request{"POST", "/v1/auth/bootstrap", std::nullopt, std::nullopt, "", "127.0.0.1", c.client, true};
      auto admitted = router.admit(request);
      EXPECT_EQ(admitted ? 201u : admitted.error().status, expected) << c.client << " attempt " << i;
      request.body = "{}";
      const Response r = route(*service_, request);
      EXPECT_EQ(r.status, expected) << c.client << " attempt " << i << " " << r.body;
      if (expected == 403) {
        EXPECT_NE(r.body.find("bootstrap is disabled on this server; ask its operator for an API key"),
                  std::string::npos) << r.body;
      }
      if (expected == 429) {
        EXPECT_EQ(r.retry_after, "30");
        EXPECT_NE(r.body.find("try again in 30 seconds"), std::string::npos) << r.body;
      }
    }
  }
}

TEST_F(RouterTest, UpstreamAddressesFollowThePolicy) {
  const std::string key = bootstrap("{}").api_key;
  const std::string id = create(key, R"({"name":"p","upstream_base_url":"http://10.0.0.9/"})").id;
  auto restricted = AddressPolicy::make({"10.0.0.0/8"});
  ASSERT_TRUE(restricted);
  restricted->set_lookup(lookup_from_table);
  const AddressPolicy open = service_->upstream_addresses;
  const AddressPolicy& only_private = *restricted;
  const struct {
    std::string url;
    std::string open_error, restricted_error;  // a piece of the 400's message; empty: accepted
  } cases[] = {
      {"http://169.254.169.254/latest/", "169.254.169.254 is link-local", "169.254.169.254 is link-local"},
      {"http://0xA9FEA9FE/", "169.254.169.254 is link-local", "169.254.169.254 is link-local"},
      {"http://[::ffff:169.254.169.254]/", "::ffff:169.254.169.254 is link-local", "::ffff:169.254.169.254 is link-local"},
      {"https://[fe80::1]:8443/", "fe80::1 is link-local", "fe80::1 is link-local"},
      {"http://[fd00:ec2::254]/", "fd00:ec2::254 is the cloud metadata address",
       "fd00:ec2::254 is the cloud metadata address"},
      {"http://metadata.test:8123/", "metadata.test: 169.254.169.254 is link-local",
       "metadata.test: 169.254.169.254 is link-local"},
      {"http://127.0.0.1:8123/", "", "127.0.0.1 is outside"},
      {"http://localhost:8123/", "", "localhost: 127.0.0.1 is outside"},
      {"http://10.1.2.3:8123/", "", ""},
      {"https://ch.internal:8443/", "", ""},  // does not resolve: judged when the proxy connects
  };
  for (const auto& [policy, restricted_case] : {std::pair{&open, false}, std::pair{&only_private, true}}) {
    service_->upstream_addresses = *policy;
    for (const auto& c : cases) {
      const std::string& error = restricted_case ? c.restricted_error : c.open_error;
      const std::string field = R"("upstream_base_url":")" + c.url + '"';
      const struct {
        Response response;
        unsigned success;
      } answers[] = {
          {send("POST", "/v1/clickhouse/destinations", R"({"name":"q",)" + field + "}", key), 201},
          {send("PATCH", "/v1/clickhouse/destinations/" + id, "{" + field + "}", key), 200},
      };
      for (const auto& [r, success] : answers) {
        EXPECT_EQ(r.status, error.empty() ? success : 400u) << c.url << " " << r.body;
        if (!error.empty()) {
          EXPECT_NE(r.body.find("upstream_base_url is not allowed: " + error), std::string::npos) << r.body;
        }
      }
    }
  }
  // What was refused was not stored.
  Response list = send("GET", "/v1/clickhouse/destinations", "", key);
  for (const char* refused : {"169.254", "a9fe", "fe80", "metadata"}) {
    EXPECT_EQ(list.body.find(refused), std::string::npos) << refused;
  }
}

// What admission found of the caller goes with the request: through the transport, a request
// costs one look-up of its key, whether answered whole, on a worker or streamed to the proxy.
TEST_F(RouterTest, EachRequestLooksItsKeyUpOnce) {
  namespace net = boost::asio;
  using net::ip::tcp;
  const std::string key = bootstrap("{}").api_key;
  // An upstream port nothing listens on: the proxy answers 502 once it has the destination.
  uint16_t closed_port = 0;
  {
    net::io_context scratch;
    tcp::acceptor acceptor(scratch, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    closed_port = acceptor.local_endpoint().port();
  }
  const std::string id =
      create(key, R"({"name":"p","upstream_base_url":"http://127.0.0.1:)" + std::to_string(closed_port) + R"(/"})").id;

  http::WorkerPool workers(1);
  proxy::Proxy proxy(proxy::ProxySettings{}, workers);
  service_->proxy = &proxy;
  Router router(*service_, BodyLimits{});
  net::io_context io;
  auto transport = std::make_shared<http::Transport>(router, workers, http::Settings{});
  auto listener = std::make_shared<http::Listener>(io, transport);
  auto bound = listener->open(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(bound);
  listener->start();
  std::thread thread([&io] { io.run(); });

  auto exchange = [&](const std::string& method, const std::string& target, const std::string& body) {
    net::io_context client;
    tcp::socket socket(client);
    socket.connect(*bound);
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nx-api-key: " +
                                key + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    net::write(socket, net::buffer(request));
    std::string received;
    boost::system::error_code ec;
    net::read(socket, net::dynamic_buffer(received), ec);
    return received;
  };
  const struct {
    std::string method, target, body;
    std::string status;
  } cases[] = {
      {"POST", "/v1/rewrite", R"({"sql":"SELECT 1"})", "200"},                       // on a worker
      {"GET", "/v1/clickhouse/destinations/" + id, "", "200"},                       // answered whole
      {"PATCH", "/v1/clickhouse/destinations/" + id, R"({"name":"q"})", "200"},      // on a worker
      {"GET", "/v1/clickhouse/destinations", "", "200"},
      {"POST", "/v1/proxy/clickhouse/" + id + "/", "SELECT 1", "502"},              // streamed
      {"GET", "/v1/proxy/clickhouse/" + id + "/ping", "", "502"},
      {"GET", "/v1/proxy/clickhouse/0000/ping", "", "404"},
  };
  for (const auto& c : cases) {
    const uint64_t before = store_->key_lookups();
    const std::string received = exchange(c.method, c.target, c.body);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 " + c.status)) << c.method << " " << c.target << "\n" << received;
    EXPECT_EQ(store_->key_lookups() - before, 1u) << c.method << " " << c.target;
  }

  listener->stop();
  io.stop();
  thread.join();
}

TEST_F(RouterTest, MetricsEndpoint) {
  Metrics metrics;
  Router router(*service_, BodyLimits{});
  const Request get{"GET", "/metrics", std::nullopt, std::nullopt, "", "127.0.0.1"};
  const Request post{"POST", "/metrics", std::nullopt, std::nullopt, "", "127.0.0.1"};

  // Off: as if there were no such path, and nothing counted.
  router.record("GET", "/healthz", 200, 0, 15);
  EXPECT_EQ(router.admit(get).error().status, 404u);
  EXPECT_EQ(route(*service_, get).status, 404u);

  service_->metrics = &metrics;
  auto admitted = router.admit(get);
  ASSERT_TRUE(admitted);  // no key needed
  EXPECT_FALSE(admitted->heavy);
  EXPECT_EQ(router.admit(post).error().status, 405u);
  EXPECT_EQ(route(*service_, post).allow, "GET");

  const struct {
    std::string path;
    std::string label;
  } paths[] = {
      {"/healthz", "healthz"},
      {"/readyz", "readyz"},
      {"/v1/auth/bootstrap", "bootstrap"},
      {"/v1/rewrite", "rewrite"},
      {"/v1/clickhouse/destinations", "destinations"},
      {"/v1/clickhouse/destinations/0a1b", "destination"},
      {"/v1/clickhouse/destinations/0a1b/x", "other"},
      {"/v1/clickhouse/destinations/", "other"},
      {"/v1/proxy/clickhouse/0a1b/", "proxy"},
      {"/v1/proxy/clickhouse/0a1b/ping", "proxy"},
      {"/v1/proxy/clickhouse/", "proxy"},
      {"/v1/proxy/clickhouse", "other"},
      {"/metrics", "metrics"},
      {"/metrics/x", "other"},
      {"/secret-looking/path", "other"},
      {"", "other"},
  };
  for (const auto& p : paths) {
    Metrics fresh;
    service_->metrics = &fresh;
    router.record("GET", p.path, 418, 3, 4);
    const std::string shown = route(*service_, get).body;
    EXPECT_NE(shown.find("quillet_http_requests_total{endpoint=\"" + p.label + "\",status=\"418\"} 1\n"),
              std::string::npos)
        << p.path << "\n" << shown;
    for (const char* part : {"0a1b", "secret", "ping"}) EXPECT_EQ(shown.find(part), std::string::npos) << p.path;
  }

  service_->metrics = &metrics;
  router.record("POST", "/v1/rewrite", 200, 1000, 2000);
  Response shown = route(*service_, get);
  EXPECT_EQ(shown.status, 200u);
  EXPECT_EQ(shown.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(shown.body.find("quillet_http_request_bytes_total{endpoint=\"rewrite\"} 1000\n"), std::string::npos)
      << shown.body;
  EXPECT_NE(shown.body.find("quillet_http_response_bytes_total{endpoint=\"rewrite\"} 2000\n"), std::string::npos);
  EXPECT_EQ(shown.body.find("healthz"), std::string::npos) << "counted while off";
}

}  // namespace
}  // namespace quillet::server
