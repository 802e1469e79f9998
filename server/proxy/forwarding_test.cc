/*
 * Checks the proxy's rewriting helpers with tables of inputs and exact expected outputs, calling
 * them directly with no network or server. The head tests convert lists to Beast fields and back,
 * so order, spelling and repeats all count in the comparison. Most tests loop over their table and
 * print the case's name or input on failure, which is what identifies the failing row. Each case
 * starts from a fresh output, so the rows do not depend on one another.
 */
#include "proxy/forwarding.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quillet::server::proxy {
namespace {

namespace bhttp = boost::beast::http;

using FieldList = std::vector<std::pair<std::string, std::string>>;

bhttp::fields fields_of(const FieldList& list) {
  bhttp::fields fields;
  // insert lets a case repeat a name, as the two X-ClickHouse-Progress entries below do.
  for (const auto& [name, value] : list) fields.insert(name, value);
  return fields;
}

FieldList list_of(const bhttp::fields& fields) {
  FieldList list;
  // Copies names and values into strings, so the list stays valid after `fields` is gone, as with
  // the temporaries some tests pass in.
  for (const auto& field : fields) list.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return list;
}

struct FieldCase {
  std::string name;
  FieldList in;
  // Request cases leave the proxy mark out of this list, because their loop adds it; response
  // cases are compared as written.
  FieldList out;
};

TEST(ForwardingTest, RequestFields) {
  // Host and X-Forwarded-For close each expected list, wherever the client put Host, because
  // copy_request_fields sets them after its copying loop.
  const std::vector<FieldCase> cases = {
      {"end-to-end fields pass in order, Host is the upstream's, the client is appended to X-Forwarded-For",
       {{"Host", "proxy.example.com"},
        {"Authorization", "Basic dTpw"},
        {"X-ClickHouse-User", "u"},
        {"X-ClickHouse-Key", "p"},
        {"Accept-Encoding", "gzip"},
        {"Content-Type", "text/plain"},
        {"Content-Encoding", "gzip"}},
       {{"Authorization", "Basic dTpw"},
        {"X-ClickHouse-User", "u"},
        {"X-ClickHouse-Key", "p"},
        {"Accept-Encoding", "gzip"},
        {"Content-Type", "text/plain"},
        {"Content-Encoding", "gzip"},
        {"Host", "ch.internal:8123"},
        {"X-Forwarded-For", "192.0.2.7"}}},
      {"the service's own key and workspace never leave",
       {{"X-API-Key", "qk_secret"}, {"x-workspace", "acme"}, {"Accept", "*/*"}},
       {{"Accept", "*/*"}, {"Host", "ch.internal:8123"}, {"X-Forwarded-For", "192.0.2.7"}}},
      {"hop-by-hop fields, those Connection names, and the framing are dropped",
       {{"Connection", "keep-alive, X-Secret-Hop"},
        {"Keep-Alive", "timeout=5"},
        {"X-Secret-Hop", "1"},
        {"Proxy-Authorization", "Basic x"},
        {"Proxy-Connection", "keep-alive"},
        {"TE", "trailers"},
        {"Trailer", "X-Checksum"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"},
        {"Content-Length", "12"},
        {"Expect", "100-continue"},
        {"User-Agent", "curl/7.88"}},
       {{"User-Agent", "curl/7.88"}, {"Host", "ch.internal:8123"}, {"X-Forwarded-For", "192.0.2.7"}}},
      {"a client's own proxy mark is not passed on, whatever its spelling",
       {{"X-Quillet-Proxy", "0"}, {"x-quillet-proxy", "forged"}, {"Accept", "*/*"}},
       {{"Accept", "*/*"}, {"Host", "ch.internal:8123"}, {"X-Forwarded-For", "192.0.2.7"}}},
  };
  for (const auto& c : cases) {
    // The copy functions add to the target without clearing it, so a shared object would carry
    // fields from one case into the next.
    bhttp::fields out;
    // No case in this table sends X-Forwarded-For, so the final false does not affect the results;
    // ClientAddressFields covers both values.
    copy_request_fields(fields_of(c.in), out, "ch.internal:8123", "192.0.2.7", false);
    // Every request the proxy sends carries its mark, once.
    FieldList expected = c.out;
    // Comes last because marking is the final step of the copy. In the case with two client marks,
    // it shows that neither value got through.
    expected.emplace_back("X-Quillet-Proxy", "1");
    EXPECT_EQ(list_of(out), expected) << c.name;
  }
}

// Whom the request is for, the upstream learns from the proxy alone.
TEST(ForwardingTest, ClientAddressFields) {
  struct Case {
    std::string name;
    // Passed to copy_request_fields as `keep_forwarded_for`.
    bool trusted_peer;
    FieldList in;
    std::string forwarded_for;
  };
  // The two spellings of X-Forwarded-For are one field name, so with the flag set their values are
  // joined in order. The blank value in the last case adds nothing, not even a comma before the
  // peer.
  const std::vector<Case> cases = {
      {"a client's own chain is replaced by its address", false,
       {{"X-Forwarded-For", "203.0.113.1"}, {"x-forwarded-for", "198.51.100.2"}}, "192.0.2.7"},
      {"X-Real-IP and Forwarded are dropped", false,
       {{"X-Real-IP", "10.0.0.1"}, {"Forwarded", "for=10.0.0.1"}, {"forwarded", "for=\"[::1]\""}}, "192.0.2.7"},
      {"a trusted proxy's chain is kept and extended", true,
       {{"X-Forwarded-For", "203.0.113.1"}, {"x-forwarded-for", "198.51.100.2"}},
       "203.0.113.1, 198.51.100.2, 192.0.2.7"},
      {"a trusted proxy's X-Real-IP and Forwarded are dropped all the same", true,
       {{"X-Real-IP", "10.0.0.1"}, {"Forwarded", "for=10.0.0.1"}, {"X-Forwarded-For", "203.0.113.1"}},
       "203.0.113.1, 192.0.2.7"},
      {"a trusted proxy that sends no chain", true, {{"X-Forwarded-For", " "}}, "192.0.2.7"},
  };
  for (const auto& c : cases) {
    bhttp::fields out;
    copy_request_fields(fields_of(c.in), out, "ch.internal:8123", "192.0.2.7", c.trusted_peer);
    // Comparing the whole list, rather than one field, also proves that X-Real-IP and Forwarded
    // are gone.
    EXPECT_EQ(list_of(out), (FieldList{{"Host", "ch.internal:8123"}, {"X-Forwarded-For", c.forwarded_for},
                                       {"X-Quillet-Proxy", "1"}}))
        << c.name;
  }
}

TEST(ForwardingTest, ResponseFields) {
  // Repeated progress fields must survive as two entries. In the second case X-Hop goes only
  // because Connection names it, while Date stays because no rule matches it.
  const std::vector<FieldCase> cases = {
      {"ClickHouse's fields and the encoding pass as they came",
       {{"Content-Type", "text/tab-separated-values; charset=UTF-8"},
        {"Content-Encoding", "gzip"},
        {"X-ClickHouse-Server-Display-Name", "ch1"},
        {"X-ClickHouse-Progress", "{\"read_rows\":\"1\"}"},
        {"X-ClickHouse-Progress", "{\"read_rows\":\"2\"}"}},
       {{"Content-Type", "text/tab-separated-values; charset=UTF-8"},
        {"Content-Encoding", "gzip"},
        {"X-ClickHouse-Server-Display-Name", "ch1"},
        {"X-ClickHouse-Progress", "{\"read_rows\":\"1\"}"},
        {"X-ClickHouse-Progress", "{\"read_rows\":\"2\"}"}}},
      {"framing and hop-by-hop fields are the proxy's own",
       {{"Connection", "Keep-Alive, X-Hop"},
        {"Keep-Alive", "timeout=3"},
        {"X-Hop", "1"},
        {"Transfer-Encoding", "chunked"},
        {"Content-Length", "5"},
        {"Date", "Tue, 15 Dec 2026 16:00:00 GMT"}},
       {{"Date", "Tue, 15 Dec 2026 16:00:00 GMT"}}},
  };
  for (const auto& c : cases) {
    bhttp::fields out;
    copy_response_fields(fields_of(c.in), out);
    // No mark is expected here: answers to the client do not pass through mark_as_proxied.
    EXPECT_EQ(list_of(out), c.out) << c.name;
  }
}

TEST(ForwardingTest, UpstreamTarget) {
  struct Case {
    std::string base;
    std::string rest;
    std::string query;
    std::vector<std::string> extra;
    std::string target;
  };
  // The rows vary the base with and without a final slash and `rest` with and without a leading
  // one; each must join with a single slash. A question mark appears only when some query text
  // exists, and the order is the base's query, the client's, then the extras.
  const std::vector<Case> cases = {
      {"http://ch:8123", "", "", {}, "/"},
      {"http://ch:8123/", "", "query=SELECT%201", {}, "/?query=SELECT%201"},
      {"http://ch:8123/", "ping", "", {}, "/ping"},
      {"https://ch.example.com/clickhouse", "play", "", {}, "/clickhouse/play"},
      {"https://ch.example.com/clickhouse/", "/replicas_status", "", {}, "/clickhouse/replicas_status"},
      // Parameters pass byte for byte, whatever their encoding, with the proxy's additions last.
      {"http://ch:8123/", "", "user=a%2Bb&password=p+q&database=db&session_id=s&max_threads=2",
       {"query_id=q1"}, "/?user=a%2Bb&password=p+q&database=db&session_id=s&max_threads=2&query_id=q1"},
      {"http://ch:8123/?database=analytics", "", "default_format=JSON", {}, "/?database=analytics&default_format=JSON"},
      {"http://ch:8123/", "", "", {"ids_structure=v%20UInt64", "query_id=q2"}, "/?ids_structure=v%20UInt64&query_id=q2"},
  };
  for (const auto& c : cases) {
    auto base = url::parse(c.base);
    // Stops the test on a URL that does not parse, because the next line dereferences the result.
    ASSERT_TRUE(base) << c.base;
    EXPECT_EQ(upstream_target(*base, c.rest, c.query, c.extra), c.target) << c.base << " + " << c.rest;
  }
  // The port shows up when the URL names one, and an IPv6 host keeps its brackets, which separate
  // its colons from the port's.
  EXPECT_EQ(host_field(*url::parse("http://ch:8123/")), "ch:8123");
  EXPECT_EQ(host_field(*url::parse("https://ch.example.com/")), "ch.example.com");
  EXPECT_EQ(host_field(*url::parse("http://[::1]:8123/")), "[::1]:8123");
}

TEST(ForwardingTest, QueryParameters) {
  struct Case {
    std::string query;
    std::string name;
    // nullopt means the parameter is absent; an empty string means it is there without a value.
    std::optional<std::string> value;
  };
  // The names xquery_id and query_idx contain the wanted one but must not match. The encoded
  // underscore in query%5Fid must match, because names are decoded before they are compared, and
  // of two equal names the first one counts.
  const std::vector<Case> cases = {
      {"", "query_id", std::nullopt},
      {"query_id=abc", "query_id", "abc"},
      {"a=1&query_id=&b=2", "query_id", ""},
      {"xquery_id=1&query_idx=2", "query_id", std::nullopt},
      {"query=SELECT+1%2C%202", "query", "SELECT 1, 2"},
      {"query=a&query=b", "query", "a"},
      {"query%5Fid=z", "query_id", "z"},
      {"&&user=u&&", "user", "u"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_parameter(c.query, c.name), c.value) << c.query;
  }
  // Both query parameters go and the remaining two are joined by one ampersand, with none left
  // over where a parameter was cut out.
  EXPECT_EQ(without_parameter("a=1&query=SELECT+1&b=2&query=x", "query"), "a=1&b=2");
  EXPECT_EQ(without_parameter("query=x", "query"), "");
  // The empty part between the two ampersands yields no name, while the bare "b" does.
  EXPECT_EQ(parameter_names("a=1&quillet%5Fin%5F1_structure=x&&b&user=u"),
            (std::vector<std::string>{"a", "quillet_in_1_structure", "b", "user"}));
}

TEST(ForwardingTest, RunsQuery) {
  struct Case {
    std::string method;
    std::string rest;
    std::string query;
    bool runs;
  };
  // At the root either a POST or a query string is enough. With a path neither helps:
  // replicas_status has a query and ping is posted, yet both are false.
  const std::vector<Case> cases = {
      {"GET", "", "query=SELECT+1", true},
      {"POST", "", "", true},
      {"POST", "", "database=d", true},
      {"GET", "", "", false},  // the root's "Ok."
      {"HEAD", "", "", false},
      {"GET", "ping", "", false},
      {"GET", "replicas_status", "verbose=1", false},
      {"POST", "ping", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runs_query(c.method, c.rest, c.query), c.runs) << c.method << " /" << c.rest << "?" << c.query;
  }
}

TEST(ForwardingTest, FreshQueryIdsAreDistinctUuids) {
  // The fixed 4 and the class [89ab] check the version and variant bits that fresh_query_id
  // forces; the other digits are free.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = fresh_query_id();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    // The set drops duplicates, so a final size of 100 means that no id came up twice.
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ForwardingTest, KillStatementQuotesTheId) {
  // The C++ literals add their own escaping: the third id is a, backslash, quote, b, and its
  // statement holds three backslashes before the quote. The last id is built with an explicit
  // length of 5, because the constructor without one would stop at the zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3f2a", "KILL QUERY WHERE query_id = '3f2a'"},
      {"x' OR 1=1 --", "KILL QUERY WHERE query_id = 'x\\' OR 1=1 --'"},
      {"a\\'b", "KILL QUERY WHERE query_id = 'a\\\\\\'b'"},
      {"line\nbreak\ttab", "KILL QUERY WHERE query_id = 'line\\nbreak\\ttab'"},
      {std::string("nul\0x", 5), "KILL QUERY WHERE query_id = 'nul\\0x'"},
  };
  for (const auto& [id, statement] : cases) EXPECT_EQ(kill_statement(id), statement);
}

TEST(ForwardingTest, CredentialsForKill) {
  // X-API-Key and Cookie are there to be left out, as are session_id, query_id and database in the
  // query string below.
  const auto fields = fields_of({{"Authorization", "Basic dTpw"},
                                 {"X-ClickHouse-User", "u"},
                                 {"X-ClickHouse-Key", "k"},
                                 {"X-API-Key", "qk_secret"},
                                 {"Cookie", "c=1"}});
  const auto credentials = credentials_of(fields, "user=bob&password=p%26q&session_id=s1&query_id=q&database=d");
  EXPECT_EQ(credentials.fields,
            (FieldList{{"Authorization", "Basic dTpw"}, {"X-ClickHouse-User", "u"}, {"X-ClickHouse-Key", "k"}}));
  // The password stays encoded. Decoded to "p&q", it would fall apart into two parameters in the
  // next query string.
  EXPECT_EQ(credentials.parameters, (std::vector<std::string>{"user=bob", "password=p%26q"}));
}

TEST(ForwardingTest, TypeMismatch) {
  // A null `header` stands for an answer without the exception code field, so the body decides.
  const struct {
    const char* header;  // X-ClickHouse-Exception-Code, if any
    const char* body;
    bool mismatch;
  } cases[] = {
      {nullptr, "Code: 53, e.displayText() = DB::Exception: Types of column 1 in section IN don't match", true},
      {nullptr, "\nCode: 53, e.displayText() = DB::Exception: Type mismatch", true},
      {nullptr, "Code: 530, e.displayText() = DB::Exception: other", false},
      {nullptr, "Code: 62, e.displayText() = DB::Exception: Syntax error", false},
      {nullptr, "SELECT 'Code: 53,'", false},
      {"53", "", true},
      {"62", "Code: 53, only the header counts when there is one", false},
  };
  for (const auto& c : cases) {
    bhttp::fields head;
    // The null check keeps a missing header distinct from an empty one, which would be found and
    // compared with "53".
    if (c.header) head.set("X-ClickHouse-Exception-Code", c.header);
    EXPECT_EQ(is_type_mismatch(head, c.body), c.mismatch) << c.body;
  }
}

TEST(ForwardingTest, StartsWithInsert) {
  struct Case {
    std::string sql;
    bool complete;
    // Three outcomes: true, false, or nullopt for "cannot tell yet".
    std::optional<bool> insert;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t FORMAT TSV\n1\n", true, true},
      {"  insert into t values (1)", true, true},
      {"-- load\n/* rows */ INSERT INTO t VALUES", false, true},
      {"INSERT", true, true},
      {"SELECT * FROM t WHERE id IN (1, 2)", true, false},
      {"INSERTED", true, false},
      {"insert_log", true, false},
      {"WITH 1 AS x SELECT x", false, false},
      {"", true, false},
      // More may follow: the first word is not known yet.
      {"", false, std::nullopt},
      {"  \n", false, std::nullopt},
      {"INS", false, std::nullopt},
      {"-", false, std::nullopt},
      {"-- a comment without its end", false, std::nullopt},
      {"/* open", false, std::nullopt},
      {"/* open", true, false},
  };
  for (const auto& c : cases) {
    // Compares two optionals, so a false result does not pass for an undecided one.
    EXPECT_EQ(starts_with_insert(c.sql, c.complete), c.insert) << '"' << c.sql << "\" complete=" << c.complete;
  }
}

TEST(ForwardingTest, ErrorLineIsOneLine) {
  EXPECT_EQ(error_line("dst_1", "unreachable: connection refused"), "upstream of dst_1 unreachable: connection refused\n");
  // The newline and the carriage return each become a space, which is why one stands before the
  // final newline.
  EXPECT_EQ(error_line("dst_1", "TLS failed: bad\ncertificate\r"), "upstream of dst_1 TLS failed: bad certificate \n");
}

}  // namespace
}  // namespace quillet::server::proxy
